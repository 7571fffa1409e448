// The Java service's part, played by a console program under Wine: it starts Winsock, loads
// QvtEngine.dll, resolves the two native methods by their JNI names, calls start on a thread of
// its own with a fake JNIEnv and the home-folder string, and calls stop once a file appears.
//
//   qvt_jni_host LIBRARY ARGUMENT STOP_FILE [TIMEOUT_SECONDS]
//
// The fake JNIEnv's table has the JNI layout, of which only GetStringUTFChars (slot 169) and
// ReleaseStringUTFChars (slot 170) work: a call through any other slot ends the process with a
// message naming it. Exit status 0 when start returned (after stop, or by itself when the run could
// not go on) with its string released; otherwise a message on stderr says what went wrong.
#include <winsock2.h>  // and with it windows.h

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTableSlots = 240;  // the JNI function table has fewer; every slot traps
constexpr std::size_t kGetStringUTFChars = 169;
constexpr std::size_t kReleaseStringUTFChars = 170;

// What the JNI functions see: env points at a pointer to the table.
struct FakeEnv {
  const void* const* table;
};

struct FakeString {
  std::string modifiedUtf8;
  std::atomic<int> taken{0};
  std::atomic<int> released{0};
};

FakeEnv* theEnv = nullptr;
FakeString* theString = nullptr;

[[noreturn]] void fail(const std::string& what, int status) {
  std::fprintf(stderr, "qvt_jni_host: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

template <std::size_t Slot>
void trap() {
  fail("the library called JNI function table slot " + std::to_string(Slot) +
           "; only GetStringUTFChars (169) and ReleaseStringUTFChars (170) are usable",
       3);
}

const char* getStringUtfChars(FakeEnv* env, FakeString* text, unsigned char* isCopy) {
  if (env != theEnv) fail("GetStringUTFChars called with another JNIEnv", 3);
  if (text != theString) fail("GetStringUTFChars called on a string that is not the argument", 3);
  if (isCopy) *isCopy = 1;
  text->taken.fetch_add(1);
  return text->modifiedUtf8.c_str();
}

void releaseStringUtfChars(FakeEnv* env, FakeString* text, const char* chars) {
  if (env != theEnv) fail("ReleaseStringUTFChars called with another JNIEnv", 3);
  if (text != theString || chars != text->modifiedUtf8.c_str())
    fail("ReleaseStringUTFChars called with characters GetStringUTFChars did not give", 3);
  text->released.fetch_add(1);
}

// Through the generic function pointer type, which converts to and from every other.
template <typename Function>
const void* slotValue(Function function) {
  return reinterpret_cast<const void*>(reinterpret_cast<void (*)()>(function));
}

template <std::size_t... Slot>
std::array<const void*, kTableSlots> trapTable(std::index_sequence<Slot...>) {
  return {slotValue(&trap<Slot>)...};
}

// JNI hands out modified UTF-8, which is UTF-8 for every character outside U+0000 and the
// supplementary planes; the tests use none of those.
std::string utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
  return text;
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

template <typename Function>
Function resolveExport(HMODULE library, const char* name) {
  const FARPROC address = GetProcAddress(library, name);
  if (!address) fail(std::string("the library does not export ") + name, 6);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || argc > 5) fail("usage: qvt_jni_host LIBRARY ARGUMENT STOP_FILE [TIMEOUT_SECONDS]", 2);
  const std::wstring library = argv[1];
  const std::wstring stopFile = argv[3];
  const auto timeout = std::chrono::seconds(argc == 5 ? std::wcstol(argv[4], nullptr, 10) : 120);

  // The host's duty, as a JVM does it: the library never starts Winsock itself.
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) fail("WSAStartup failed", 6);

  const HMODULE engine = LoadLibraryW(library.c_str());
  if (!engine) fail("cannot load " + utf8(argv[1]) + ": error " + std::to_string(GetLastError()), 6);
  using Start = void (*)(FakeEnv*, void*, FakeString*);
  using Stop = void (*)(FakeEnv*, void*);
  const auto start = resolveExport<Start>(engine, "Java_com_quorvane_qvt_jni_QvtJNI_start");
  const auto stop = resolveExport<Stop>(engine, "Java_com_quorvane_qvt_jni_QvtJNI_stop");

  std::array<const void*, kTableSlots> table = trapTable(std::make_index_sequence<kTableSlots>{});
  table[kGetStringUTFChars] = slotValue(&getStringUtfChars);
  table[kReleaseStringUTFChars] = slotValue(&releaseStringUtfChars);
  FakeEnv env{table.data()};
  FakeString argument;
  argument.modifiedUtf8 = utf8(argv[2]);
  theEnv = &env;
  theString = &argument;
  int javaObject = 0;  // the QvtJNI object; the library must not touch it

  std::atomic<bool> startReturned{false};
  std::thread caller([&] {
    start(&env, &javaObject, &argument);
    startReturned.store(true);
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fileExists(stopFile) && !startReturned.load()) {
    if (std::chrono::steady_clock::now() >= deadline) fail("no stop file within the time limit", 4);
    std::this_thread::sleep_for(20ms);
  }
  // A run that cannot go on ends by itself; stop is then not needed.
  const bool endedByItself = startReturned.load();
  if (!endedByItself) stop(&env, &javaObject);

  const auto joinDeadline = std::chrono::steady_clock::now() + 60s;
  while (!startReturned.load()) {
    if (std::chrono::steady_clock::now() >= joinDeadline) fail("start did not return within 60 s of stop", 5);
    std::this_thread::sleep_for(20ms);
  }
  caller.join();
  if (argument.taken.load() != 1 || argument.released.load() != 1)
    fail("GetStringUTFChars called " + std::to_string(argument.taken.load()) + " times, ReleaseStringUTFChars " +
             std::to_string(argument.released.load()) + " times",
         7);
  std::puts(endedByItself ? "qvt_jni_host: start returned by itself" : "qvt_jni_host: start returned after stop");
  std::fflush(stdout);
  WSACleanup();
  return 0;
}
