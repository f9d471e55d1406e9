#include "support/syscall_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "syscall_filter: unknown architecture"
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }

sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, if_true, if_false);
}

// Only calls that exist on the architecture being built are listed.
constexpr std::array kPrivileged{
    static_cast<long>(SYS_fchown),        static_cast<long>(SYS_fchownat),
#ifdef SYS_chown
    static_cast<long>(SYS_chown),         static_cast<long>(SYS_lchown),
#endif
    static_cast<long>(SYS_setuid),        static_cast<long>(SYS_setgid),
    static_cast<long>(SYS_setreuid),      static_cast<long>(SYS_setregid),
    static_cast<long>(SYS_setresuid),     static_cast<long>(SYS_setresgid),
    static_cast<long>(SYS_setgroups),     static_cast<long>(SYS_setfsuid),
    static_cast<long>(SYS_capset),        static_cast<long>(SYS_chroot),
    static_cast<long>(SYS_pivot_root),    static_cast<long>(SYS_acct),
    static_cast<long>(SYS_bpf),           static_cast<long>(SYS_quotactl),
    static_cast<long>(SYS_sethostname),   static_cast<long>(SYS_setdomainname),
    static_cast<long>(SYS_vhangup),       static_cast<long>(SYS_open_by_handle_at),
    static_cast<long>(SYS_init_module),   static_cast<long>(SYS_finit_module),
    static_cast<long>(SYS_delete_module),
#ifdef SYS_iopl
    static_cast<long>(SYS_iopl),          static_cast<long>(SYS_ioperm),
#endif
};

constexpr std::array kOutsideSystemService{
    static_cast<long>(SYS_mount),
    static_cast<long>(SYS_umount2),
    static_cast<long>(SYS_pivot_root),
    static_cast<long>(SYS_chroot),
    static_cast<long>(SYS_ptrace),
    static_cast<long>(SYS_perf_event_open),
    static_cast<long>(SYS_process_vm_readv),
    static_cast<long>(SYS_process_vm_writev),
    static_cast<long>(SYS_settimeofday),
    static_cast<long>(SYS_clock_settime),
    static_cast<long>(SYS_adjtimex),
    static_cast<long>(SYS_clock_adjtime),
    static_cast<long>(SYS_swapon),
    static_cast<long>(SYS_swapoff),
    static_cast<long>(SYS_reboot),
    static_cast<long>(SYS_kexec_load),
    static_cast<long>(SYS_init_module),
    static_cast<long>(SYS_finit_module),
    static_cast<long>(SYS_delete_module),
    static_cast<long>(SYS_fsopen),
    static_cast<long>(SYS_fsmount),
    static_cast<long>(SYS_move_mount),
#ifdef SYS_iopl
    static_cast<long>(SYS_iopl),
    static_cast<long>(SYS_ioperm),
#endif
};

}  // namespace

std::uint32_t refuse_with(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

std::uint32_t kill_process() { return SECCOMP_RET_KILL_PROCESS; }

std::string install_syscall_filter(std::span<const long> calls, std::uint32_t action) {
  // A jump offset is eight bits: one filter holds at most 250 calls.
  if (calls.size() > 250) return "too many calls for one filter";
  std::vector<sock_filter> program;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Another architecture's calls (x32, compat) are not this filter's business.
  program.push_back(jump_if_equal(kArch, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Match: jump over the remaining comparisons and the allow to the action.
    const auto remaining = static_cast<std::uint8_t>(calls.size() - i);
    program.push_back(jump_if_equal(static_cast<std::uint32_t>(calls[i]), remaining, 0));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(statement(BPF_RET | BPF_K, action));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("skip: no_new_privs: ") + std::strerror(errno);
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    const int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      return std::string("skip: this kernel takes no system-call filter: ") + std::strerror(error);
    }
    return std::string("seccomp: ") + std::strerror(error);
  }
  return "";
}

std::span<const long> privileged_calls() { return kPrivileged; }

std::span<const long> outside_system_service_calls() { return kOutsideSystemService; }

std::span<const UnitFilter> unit_filters() {
  static const UnitFilter filters[] = {
      {"@system-service", false, kill_process()},
      {"@system-service ~@privileged", true, kill_process()},
      {"@system-service ~@privileged, EPERM", true, refuse_with(EPERM)},
  };
  return filters;
}

std::string install_unit_filter(const UnitFilter& filter) {
  std::string error = install_syscall_filter(outside_system_service_calls(), filter.action);
  if (error.empty() && filter.privileged_removed) {
    error = install_syscall_filter(privileged_calls(), filter.action);
  }
  return error;
}
