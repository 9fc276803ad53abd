// Runs a command where io_uring cannot be set up, as a seccomp filter makes it (a
// container's default profile, the shipped unit's SystemCallFilter): io_uring_setup fails
// with EPERM, every other call goes through. The filter holds for the command and all it
// starts, so that wrappers (taskset, prlimit, setpriv) may come first.
//
//   without_uring COMMAND [ARGUMENT...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: without_uring COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = sizeof filter / sizeof filter[0], .filter = filter};
  // Without privileges of its own a process may install a filter only when it gives up
  // gaining any (set-user-ID binaries then run as the caller).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("without_uring: seccomp");
    return 2;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("without_uring: exec");
  return 2;
}
