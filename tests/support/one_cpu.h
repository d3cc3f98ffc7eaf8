#pragma once
// Every thread of the process held to one CPU, with the calling thread at real-time priority
// above them all: while it runs without sleeping, no other thread of the process runs at all.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Every thread of the process on one CPU and this one at SCHED_FIFO 70, as a host's real-time
// audio thread held to one CPU; undone at the end. why says what was refused.
struct OneCpu {
  std::vector<std::pair<pid_t, cpu_set_t>> saved;
  int policy = SCHED_OTHER;
  sched_param param{};
  bool ok = false;
  std::string why;

  OneCpu() {
    pthread_getschedparam(pthread_self(), &policy, &param);
    const int cpu = std::max(sched_getcpu(), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
      why = "no /proc/self/task";
      return;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      cpu_set_t was;
      if (sched_getaffinity(tid, sizeof was, &was) != 0) continue;
      if (sched_setaffinity(tid, sizeof one, &one) != 0) {
        why = std::string("cannot pin threads to one CPU: ") + std::strerror(errno);
        closedir(d);
        return;
      }
      saved.emplace_back(tid, was);
    }
    closedir(d);
    sched_param rt{};
    rt.sched_priority = 70;
    const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
    if (err != 0) {
      why = std::string("cannot take SCHED_FIFO priority 70: ") + std::strerror(err);
      return;
    }
    ok = true;
  }
  ~OneCpu() {
    pthread_setschedparam(pthread_self(), policy, &param);
    for (auto& s : saved) sched_setaffinity(s.first, sizeof s.second, &s.second);
  }
};

}  // namespace testsupport
