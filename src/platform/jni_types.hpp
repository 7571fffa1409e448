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
using jbyte = std::int8_t;
using jint = std::int32_t;
using jlong = std::int64_t;
using jsize = jint;

struct JObjectOpaque;
using jobject = JObjectOpaque*;
using jclass = jobject;
using jstring = jobject;
using jbyteArray = jobject;
using jlongArray = jobject;

struct NativeInterface;
using JNIEnv = const NativeInterface*;

// The function table of a JNIEnv. Only the slots named here are called; every other slot keeps
// its place as an untyped pointer.
struct NativeInterface {
  static constexpr int kGetStringUTFCharsSlot = 169;
  static constexpr int kReleaseStringUTFCharsSlot = 170;
  static constexpr int kGetArrayLengthSlot = 171;
  static constexpr int kNewByteArraySlot = 176;
  static constexpr int kSetByteArrayRegionSlot = 208;
  static constexpr int kSetLongArrayRegionSlot = 212;

  void* unusedBefore[kGetStringUTFCharsSlot];
  const char*(QVT_JNICALL* GetStringUTFChars)(JNIEnv* env, jstring str, jboolean* isCopy);
  void(QVT_JNICALL* ReleaseStringUTFChars)(JNIEnv* env, jstring str, const char* chars);
  jsize(QVT_JNICALL* GetArrayLength)(JNIEnv* env, jobject array);
  void* unusedBeforeNewByteArray[kNewByteArraySlot - kGetArrayLengthSlot - 1];
  jbyteArray(QVT_JNICALL* NewByteArray)(JNIEnv* env, jsize length);
  void* unusedBeforeSetByteArrayRegion[kSetByteArrayRegionSlot - kNewByteArraySlot - 1];
  void(QVT_JNICALL* SetByteArrayRegion)(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* bytes);
  void* unusedBeforeSetLongArrayRegion[kSetLongArrayRegionSlot - kSetByteArrayRegionSlot - 1];
  void(QVT_JNICALL* SetLongArrayRegion)(JNIEnv* env, jlongArray array, jsize start, jsize length, const jlong* values);
};

}  // namespace qvt::jni
