// Runs the JVM host (com.quorvane.qvt.jni.QvtRunner) on the built library.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvt::test {

struct JvmResult {
  int exitStatus = -1;
  std::string output;  // stdout and stderr of the JVM
};

inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An instrumented library needs the sanitizer runtime loaded first, and the JVM's own use of
// SIGSEGV must not be taken for a crash.
inline std::string sanitizerEnvironment(const std::string& mode) {
  if (mode != "address") return "";
  return "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\" "
         "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:use_sigaltstack=0 ";
}

inline JvmResult runJvmHost(const std::string& java, const std::string& classes, const std::string& library,
                            const std::string& sanitizeMode, const std::string& argument, const std::string& logFile,
                            const std::string& message, const std::string& mode, int timeoutSeconds,
                            const std::string& jvmOptions = "") {
  const std::string command = sanitizerEnvironment(sanitizeMode) + "timeout " + std::to_string(timeoutSeconds + 30) +
                              " " + shellQuote(java) + " -Xss4m " + jvmOptions + " -cp " + shellQuote(classes) +
                              " com.quorvane.qvt.jni.QvtRunner " + shellQuote(library) + " " + shellQuote(argument) +
                              " " + shellQuote(logFile) + " " + shellQuote(message) + " " + shellQuote(mode) + " " +
                              std::to_string(timeoutSeconds) + " 2>&1";
  JvmResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, got);
  const int status = pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace qvt::test
