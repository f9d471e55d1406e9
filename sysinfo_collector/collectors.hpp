#pragma once
// The three collectors that read the system through a system access
// (release and kernel, hardware, virtual machine), for callers that build
// one directly. The time collector reads only the clock and has its own
// header, collectors/time_info.hpp. The driver includes none of these: the
// module table (module_table.cpp) is the one source that names all four.

#include "sysinfo_collector/collectors/caldraos_info.hpp"
#include "sysinfo_collector/collectors/hardware_info.hpp"
#include "sysinfo_collector/collectors/kvm_detection.hpp"
