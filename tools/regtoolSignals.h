/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolSignals_h
#define regtoolSignals_h

// How regtool ends when it is told to stop, and what it leaves behind.
//
// SIGINT, SIGTERM and SIGHUP end the run with status 128 + the signal number and one line on standard error,
// after removing the temporary directories in which outputs were being written: a file that was being
// written never appears under its final name, and the file that was there before stays as it was. The
// handler itself only writes the signal number into a pipe (async-signal-safe); a watcher thread reads it,
// removes the registered temporaries and ends the process. The commit of an output (its renames into place)
// holds the same lock as the watcher, so an interrupt lets a commit that has begun finish.
//
// SIGXFSZ is ignored: a file-size limit then makes the write fail with EFBIG, which the output files report
// like any other failed write, instead of killing the process halfway through a file.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace regtool_signals
{
/** The state shared by the handler, the watcher and the output files: set up once, before any thread. */
struct InterruptState
{
  int pipeWrite{ -1 };
  int pipeRead{ -1 };
  void (*finish)(int status){ nullptr };
  std::mutex               lock;
  std::vector<std::string> temporaries;
};

inline InterruptState &
interruptState()
{
  static InterruptState state;
  return state;
}

/** The names of the entries of a directory, "." and ".." left out. */
inline std::vector<std::string>
directoryEntries(const std::string & path)
{
  std::vector<std::string> names;
  if (DIR * directory = opendir(path.c_str()))
  {
    while (const dirent * entry = readdir(directory))
    {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(directory);
  }
  return names;
}

/** Removes a directory of plain files that a writer may still be adding to: it is emptied and removed until
 * removing it succeeds, after which no writer can add to it. */
inline void
removeTemporaryDirectory(const std::string & path)
{
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    for (const auto & name : directoryEntries(path))
    {
      unlink((path + '/' + name).c_str());
    }
    if (rmdir(path.c_str()) == 0 || errno == ENOENT)
    {
      return;
    }
  }
}

/** Records a temporary directory that an interrupt is to remove; the caller holds lockOutputs(). */
inline void
addTemporary(const std::string & path)
{
  interruptState().temporaries.push_back(path);
}

/** Forgets a temporary directory, once it is removed or committed; the caller holds lockOutputs(). */
inline void
forgetTemporary(const std::string & path)
{
  auto & temporaries = interruptState().temporaries;
  temporaries.erase(std::remove(temporaries.begin(), temporaries.end(), path), temporaries.end());
}

/** While held, no interrupt removes temporaries or ends the process: held to register a temporary and for
 * the renames that put an output in place. */
inline std::unique_lock<std::mutex>
lockOutputs()
{
  return std::unique_lock<std::mutex>(interruptState().lock);
}

/** The name of a signal that ends the run. */
inline const char *
signalName(int signalNumber)
{
  switch (signalNumber)
  {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

extern "C" inline void
forwardSignalToWatcher(int signalNumber)
{
  const int           savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  // Nothing else is safe here; a full pipe only loses a repeated signal.
  [[maybe_unused]] const ssize_t written = write(interruptState().pipeWrite, &byte, 1);
  errno = savedErrno;
}

/** The watcher thread: waits for a signal, removes the temporaries, says so and ends the process. */
inline void
watchForInterrupts()
{
  InterruptState & state = interruptState();
  unsigned char    byte = 0;
  while (read(state.pipeRead, &byte, 1) != 1)
  {
    if (errno != EINTR)
    {
      return;
    }
  }
  const int signalNumber = byte;
  // Taken for good: a commit under way finishes first, and nothing is committed after.
  state.lock.lock();
  for (const auto & temporary : state.temporaries)
  {
    removeTemporaryDirectory(temporary);
  }
  // The standard streams are held to the end, so that the line is the last one: no other thread can print
  // after it.
  flockfile(stdout);
  flockfile(stderr);
  std::cerr << "regtool: interrupted by " << signalName(signalNumber)
            << "; the outputs not yet written were left as they were." << std::endl;
  state.finish(128 + signalNumber);
}

/** Ignores SIGXFSZ and routes SIGINT, SIGTERM and SIGHUP to the watcher, which ends the process through
 * `finish` with status 128 + the signal number. To be called once, before any other thread starts. */
inline void
installInterruptHandling(void (*finish)(int status))
{
  std::signal(SIGXFSZ, SIG_IGN);
  InterruptState & state = interruptState();
  int              descriptors[2];
  if (pipe(descriptors) != 0)
  {
    return; // the default actions stay: the run can still be stopped, only not cleanly
  }
  state.pipeRead = descriptors[0];
  state.pipeWrite = descriptors[1];
  state.finish = finish;
  std::thread(watchForInterrupts).detach();

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = forwardSignalToWatcher;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
  {
    sigaction(signalNumber, &action, nullptr);
  }
}
} // namespace regtool_signals

#endif // regtoolSignals_h
