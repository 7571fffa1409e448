// The native methods of com.quorvane.qvt.jni.QvtJNI and com.quorvane.qvt.jni.QvtEngine. No
// exception may cross into the JVM, and nothing here throws a Java exception: the Java side turns
// the results into its own.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "entry/engine.hpp"
#include "platform/jni_types.hpp"

using qvt::jni::jboolean;
using qvt::jni::jbyte;
using qvt::jni::jbyteArray;
using qvt::jni::jclass;
using qvt::jni::jint;
using qvt::jni::jlong;
using qvt::jni::jlongArray;
using qvt::jni::JNIEnv;
using qvt::jni::jobject;
using qvt::jni::jsize;
using qvt::jni::jstring;

namespace {
// The name under which start's failures are logged, the unreadable argument as well as a caught
// exception.
constexpr const char* kStartFunction = "Java_com_quorvane_qvt_jni_QvtJNI_start";

void logEscaped(const char* function, const char* what) {
  try {
    QVT_LOG(qvt::Engine::instance().logger, qvt::LogLevel::Exception, "MAIN", function, what);
  } catch (...) {
    std::fputs("QvtEngine: exception while logging an exception\n", stderr);
  }
}
// The argument's characters (modified UTF-8), or nullopt when the JVM gives none.
std::optional<std::string> argumentText(JNIEnv* env, jstring text) {
  if (text == nullptr || env == nullptr || *env == nullptr) return std::nullopt;
  const char* chars = (*env)->GetStringUTFChars(env, text, nullptr);
  if (chars == nullptr) return std::nullopt;
  std::string copy(chars);
  (*env)->ReleaseStringUTFChars(env, text, chars);
  return copy;
}

std::uint64_t runNumber(jlong run) { return run > 0 ? static_cast<std::uint64_t>(run) : 0; }

// The end kinds as QvtEngine numbers them: 1 stopped, 2 end of the packets, 3 failed (a run that
// cannot capture is one).
jint endKindCode(qvt::RunEndKind kind) {
  switch (kind) {
    case qvt::RunEndKind::StopRequested:
      return 1;
    case qvt::RunEndKind::EndOfPackets:
      return 2;
    case qvt::RunEndKind::CannotCapture:
    case qvt::RunEndKind::Failed:
      return 3;
    case qvt::RunEndKind::NotEnded:
      break;
  }
  return 3;  // ended without a request: every pipeline thread ended
}

constexpr jint kNotEnded = -1;
constexpr jint kUnknownRun = 0;
}  // namespace

QVT_JNI_EXPORT void QVT_JNICALL Java_com_quorvane_qvt_jni_QvtJNI_start(JNIEnv* env, jobject,
                                                                       jstring serverHome_FlowCountStr) {
  try {
    // No home, so no log: standard error is the only place to say so. The JVM would crash inside
    // GetStringUTFChars on a null string.
    if (serverHome_FlowCountStr == nullptr) {
      std::fputs("QvtEngine: start was called with a null argument, the run does not start.\n", stderr);
      return;
    }
    qvt::Engine& engine = qvt::Engine::instance();
    // A JNIEnv is itself a pointer to the function table, so both levels are tested before the
    // call. GetStringUTFChars returns null when it fails, and then there is nothing to release.
    const char* chars = (env && *env) ? (*env)->GetStringUTFChars(env, serverHome_FlowCountStr, nullptr) : nullptr;
    if (!chars) {
      QVT_LOG(engine.logger, qvt::LogLevel::Error, "MAIN", kStartFunction,
              "Unable to read the start argument, the run does not start.");
      std::fputs("QvtEngine: unable to read the start argument, the run does not start.\n", stderr);
      return;
    }
    // A copy, so that the JVM's characters are given back before start, which returns only when
    // the run has ended.
    std::string argument(chars);
    (*env)->ReleaseStringUTFChars(env, serverHome_FlowCountStr, chars);
    // Holds the calling Java thread for the whole run; stop therefore has to come from another
    // thread.
    engine.start(argument);
  } catch (const std::exception& error) {
    logEscaped(kStartFunction, error.what());
  } catch (...) {
    logEscaped(kStartFunction, "Unknown exception in the start method.");
  }
}

QVT_JNI_EXPORT void QVT_JNICALL Java_com_quorvane_qvt_jni_QvtJNI_stop(JNIEnv*, jobject) {
  try {
    qvt::Engine::instance().stop();
  } catch (const std::exception& error) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtJNI_stop", error.what());
  } catch (...) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtJNI_stop", "Unknown exception in the stop method.");
  }
}

// long beginRun(String): the run's number; 0 when a run is active in this process already.
QVT_JNI_EXPORT jlong QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_beginRun(JNIEnv* env, jclass,
                                                                              jstring serverHome_FlowCountStr) {
  try {
    const std::optional<std::string> argument = argumentText(env, serverHome_FlowCountStr);
    if (!argument) {
      std::fputs("QvtEngine: unable to read the start argument, the run does not start.\n", stderr);
      return -1;
    }
    return static_cast<jlong>(qvt::Engine::instance().startInBackground(*argument));
  } catch (const std::exception& error) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtEngine_beginRun", error.what());
  } catch (...) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtEngine_beginRun", "Unknown exception in beginRun.");
  }
  return -1;
}

// int runPhase(long): 0 unknown run, 1 starting, 2 running, 3 ended.
QVT_JNI_EXPORT jint QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_runPhase(JNIEnv*, jclass, jlong run) {
  try {
    return static_cast<jint>(qvt::Engine::instance().phaseOf(runNumber(run)));
  } catch (...) {
    return kUnknownRun;
  }
}

// int awaitRunEnd(long, long): waits up to the milliseconds given (0: not at all) for the run's
// end; -1 while it goes on, 0 for an unknown run, else its end kind (1 stopped, 2 end of the
// packets, 3 failed).
QVT_JNI_EXPORT jint QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_awaitRunEnd(JNIEnv*, jclass, jlong run,
                                                                                jlong timeoutMillis) {
  try {
    qvt::Engine& engine = qvt::Engine::instance();
    const std::uint64_t number = runNumber(run);
    const auto timeout = std::chrono::milliseconds(std::clamp<jlong>(timeoutMillis, 0, jlong{1} << 40));
    if (const std::optional<qvt::RunEnd> end = engine.awaitEndOf(number, timeout)) return endKindCode(end->kind);
    return engine.phaseOf(number) == qvt::Engine::RunPhase::Unknown ? kUnknownRun : kNotEnded;
  } catch (...) {
    return kUnknownRun;
  }
}

// byte[] runEndReason(long): the text after "The run ends: " in UTF-8, or null while the run goes
// on (or for an unknown run). Bytes, not a String: the reason may quote settings that are not
// modified UTF-8.
QVT_JNI_EXPORT jbyteArray QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_runEndReason(JNIEnv* env, jclass, jlong run) {
  try {
    if (env == nullptr || *env == nullptr) return nullptr;
    const std::optional<qvt::RunEnd> end =
        qvt::Engine::instance().awaitEndOf(runNumber(run), std::chrono::milliseconds(0));
    if (!end) return nullptr;
    const jsize length = static_cast<jsize>(std::min<std::size_t>(end->reason.size(), 1u << 20));
    jbyteArray bytes = (*env)->NewByteArray(env, length);
    if (bytes == nullptr) return nullptr;  // the JVM's OutOfMemoryError is pending
    (*env)->SetByteArrayRegion(env, bytes, 0, length, reinterpret_cast<const jbyte*>(end->reason.data()));
    return bytes;
  } catch (...) {
    return nullptr;
  }
}

// boolean stopRun(long): ends the run in order if it is the active one.
QVT_JNI_EXPORT jboolean QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_stopRun(JNIEnv*, jclass, jlong run) {
  try {
    return qvt::Engine::instance().stopRun(runNumber(run)) ? 1 : 0;
  } catch (const std::exception& error) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtEngine_stopRun", error.what());
  } catch (...) {
    logEscaped("Java_com_quorvane_qvt_jni_QvtEngine_stopRun", "Unknown exception in stopRun.");
  }
  return 0;
}

// boolean readStats(long, long[]): fills the array (8 values: packets captured, IP packets,
// packets lost, flows exported, export datagrams sent, failed, cycles, flows held now); false,
// the array untouched, for an unknown run or an array too short.
QVT_JNI_EXPORT jboolean QVT_JNICALL Java_com_quorvane_qvt_jni_QvtEngine_readStats(JNIEnv* env, jclass, jlong run,
                                                                                  jlongArray into) {
  try {
    if (env == nullptr || *env == nullptr || into == nullptr) return 0;
    const std::optional<qvt::RunCounters> counters = qvt::Engine::instance().countersOf(runNumber(run));
    if (!counters) return 0;
    const std::array<std::uint64_t, 8> values = {
        counters->packetsCaptured, counters->ipPackets,       counters->packetsLost, counters->flowsExported,
        counters->datagramsSent,   counters->datagramsFailed, counters->cycles,      counters->flowsHeld};
    if ((*env)->GetArrayLength(env, into) < static_cast<jsize>(values.size())) return 0;
    std::array<jlong, 8> signedValues{};
    for (std::size_t i = 0; i < values.size(); ++i) {
      signedValues[i] = static_cast<jlong>(std::min<std::uint64_t>(values[i], INT64_MAX));
    }
    (*env)->SetLongArrayRegion(env, into, 0, static_cast<jsize>(signedValues.size()), signedValues.data());
    return 1;
  } catch (...) {
    return 0;
  }
}
