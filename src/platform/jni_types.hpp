// The few JNI declarations the library needs, laid out as the JVM lays out its own,
// so that the Linux and the Windows build share them without the JDK's platform headers.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define QVT_JNI_EXPORT extern "C" __declspec(dllexport)
#define QVT_JNICALL __stdcall
#else
#define QVT_JNI_EXPORT extern "C" __attribute__((visibility("default")))
#define QVT_JNICALL
#endif

namespace qvt::jni {

using jboolean = std::uint8_t;
using jint = std::int32_t;

struct JObjectOpaque;
using jobject = JObjectOpaque*;
using jstring = jobject;

struct NativeInterface;
using JNIEnv = const NativeInterface*;

// The function table of a JNIEnv. Only the two string slots are called; every other slot keeps
// its place as an untyped pointer.
struct NativeInterface {
  static constexpr int kGetStringUTFCharsSlot = 169;
  static constexpr int kReleaseStringUTFCharsSlot = 170;

  void* unusedBefore[kGetStringUTFCharsSlot];
  const char*(QVT_JNICALL* GetStringUTFChars)(JNIEnv* env, jstring str, jboolean* isCopy);
  void(QVT_JNICALL* ReleaseStringUTFChars)(JNIEnv* env, jstring str, const char* chars);
};

}  // namespace qvt::jni
