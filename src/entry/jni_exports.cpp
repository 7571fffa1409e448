// The native methods of com.quorvane.qvt.jni.QvtJNI. No exception may cross into the JVM.
#include <cstdio>
#include <exception>
#include <string>

#include "entry/engine.hpp"
#include "platform/jni_types.hpp"

using qvt::jni::JNIEnv;
using qvt::jni::jobject;
using qvt::jni::jstring;

namespace {
// The name under which start's failures are logged, the unreadable argument as well as a caught
// exception.
constexpr const char* kStartFunction = "Java_com_quorvane_qvt_jni_QvtJNI_start";

// Called from the catch handlers of start and stop, where a second exception would leave the
// handler and reach the JVM. Both reaching the engine and logging therefore sit inside a try of
// their own.
void logEscaped(const char* function, const char* what) {
  try {
    QVT_LOG(qvt::Engine::instance().logger, qvt::LogLevel::Exception, "MAIN", function, what);
  } catch (...) {
    // The last resort uses the C library, which does not throw and needs neither the engine nor
    // its logger.
    std::fputs("QvtEngine: exception while logging an exception\n", stderr);
  }
}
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
