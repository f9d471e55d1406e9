#pragma once
// Runs a check in a forked child inside a private mount namespace, so that
// it can mount a read-only bind or a tiny tmpfs without touching the host's
// mounts. The child reports through a pipe; it runs no GoogleTest assertions.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

// What `body` returned in the child ("" for success, otherwise a description
// of what went wrong); "skip: <reason>" when the namespace cannot be made;
// "crash: <status>" when the child did not finish normally.
std::string run_in_mount_namespace(const std::function<std::string()>& body);

// The same in a forked child of the same namespaces, for a check that only
// changes its own process (a resource limit, a signal disposition): no
// privilege needed, so it never skips.
std::string run_in_child(const std::function<std::string()>& body);

// Runs `body` in a forked child and returns its exit status (or 128 + the
// ending signal), so that a test can change the process's own attributes.
int in_child(const std::function<int()>& body);

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper),
// looked at for up to a minute: generous under load.
bool gone(pid_t pid);

// The process number written in `file`, or 0.
pid_t read_pid(const std::filesystem::path& file);

// Mounts a tmpfs of `size` bytes at `dir`, or binds `dir` onto itself
// read-only; "" on success, otherwise the error. Only for the child above.
std::string mount_tmpfs(const std::string& dir, const std::string& size);
std::string bind_read_only(const std::string& dir);
