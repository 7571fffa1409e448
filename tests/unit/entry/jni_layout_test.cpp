// Our JNI declarations must put the string functions where the JVM's table has them.
#include <jni.h>

#include <cstddef>

#include "platform/jni_types.hpp"

static_assert(offsetof(qvt::jni::NativeInterface, GetStringUTFChars) ==
              offsetof(JNINativeInterface_, GetStringUTFChars));
static_assert(offsetof(qvt::jni::NativeInterface, ReleaseStringUTFChars) ==
              offsetof(JNINativeInterface_, ReleaseStringUTFChars));
static_assert(offsetof(qvt::jni::NativeInterface, GetStringUTFChars) == 169 * sizeof(void*));
static_assert(offsetof(qvt::jni::NativeInterface, ReleaseStringUTFChars) == 170 * sizeof(void*));
static_assert(sizeof(qvt::jni::jboolean) == sizeof(::jboolean));
static_assert(sizeof(qvt::jni::jint) == sizeof(::jint));
