#pragma once
// The library's public collectors. The time collector is not among them; the
// driver includes every collector from its own header.

#include "sysinfo_collector/collectors/caldraos_info.hpp"
#include "sysinfo_collector/collectors/hardware_info.hpp"
#include "sysinfo_collector/collectors/kvm_detection.hpp"
