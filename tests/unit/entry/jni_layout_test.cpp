// Our JNI declarations must put the functions we call where the JVM's table has them.
#include <jni.h>

#include <cstddef>

#include "platform/jni_types.hpp"

static_assert(offsetof(qvt::jni::NativeInterface, GetStringUTFChars) ==
              offsetof(JNINativeInterface_, GetStringUTFChars));
static_assert(offsetof(qvt::jni::NativeInterface, ReleaseStringUTFChars) ==
              offsetof(JNINativeInterface_, ReleaseStringUTFChars));
static_assert(offsetof(qvt::jni::NativeInterface, GetStringUTFChars) == 169 * sizeof(void*));
static_assert(offsetof(qvt::jni::NativeInterface, ReleaseStringUTFChars) == 170 * sizeof(void*));
static_assert(offsetof(qvt::jni::NativeInterface, GetArrayLength) == offsetof(JNINativeInterface_, GetArrayLength));
static_assert(offsetof(qvt::jni::NativeInterface, NewByteArray) == offsetof(JNINativeInterface_, NewByteArray));
static_assert(offsetof(qvt::jni::NativeInterface, SetByteArrayRegion) ==
              offsetof(JNINativeInterface_, SetByteArrayRegion));
static_assert(offsetof(qvt::jni::NativeInterface, SetLongArrayRegion) ==
              offsetof(JNINativeInterface_, SetLongArrayRegion));
static_assert(sizeof(qvt::jni::jboolean) == sizeof(::jboolean));
static_assert(sizeof(qvt::jni::jlong) == sizeof(::jlong));
static_assert(sizeof(qvt::jni::jbyte) == sizeof(::jbyte));
static_assert(sizeof(qvt::jni::jint) == sizeof(::jint));
