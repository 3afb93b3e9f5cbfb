/*
 * Turns the first stop request into the return of WaitForStopRequest and a second one into an
 * immediate exit. On Windows a console handler records the request and wakes the waiter; elsewhere
 * the signals stay blocked and sigwait collects them.
 */
#include "app/stop_signal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace velmaro::app {

namespace {

[[noreturn]] void endAtOnce(const std::string& what) {
  common::Logf("Velmaro \u2014 {} again: ending at once", what);
  // _Exit skips static destructors and atexit handlers, so a stuck orderly stop cannot delay the
  // end.
  std::_Exit(1);
}

}  // namespace

#ifdef _WIN32

namespace {

std::mutex gMu;
std::condition_variable gRequested;
std::string gWhat;  // guarded by gMu: the first request

BOOL WINAPI onConsoleControl(DWORD type) {
  const char* what = type == CTRL_C_EVENT ? "Ctrl-C" : type == CTRL_BREAK_EVENT ? "Ctrl-Break" : "console closed";
  {
    std::lock_guard lock(gMu);
    if (!gWhat.empty()) endAtOnce(what);
    gWhat = what;
  }
  gRequested.notify_all();
  // For Ctrl-C and Ctrl-Break, TRUE keeps the default handler, which would end the process, from
  // running.
  return TRUE;
}

}  // namespace

void PrepareStopRequests() { ::SetConsoleCtrlHandler(onConsoleControl, TRUE); }

std::string WaitForStopRequest() {
  std::unique_lock lock(gMu);
  // The predicate also catches a request that came before the wait began.
  gRequested.wait(lock, [] { return !gWhat.empty(); });
  return gWhat;
}

#else

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string nameOf(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

int waitForSignal() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace

void PrepareStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopRequest() {
  const std::string what = nameOf(waitForSignal());
  // Started only after the first signal was taken, so it reacts to a later one. Detached, because
  // that signal may never come.
  std::thread([] { endAtOnce(nameOf(waitForSignal())); }).detach();
  return what;
}

#endif

}  // namespace velmaro::app
