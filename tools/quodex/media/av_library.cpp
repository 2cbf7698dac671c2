/*
 * Opens FFmpeg's shared libraries at run time and fills one table of function pointers for each.
 * The first call of an accessor opens the library, looks up every name in that library's list and
 * keeps the table for the rest of the process. A missing library or function throws there, before
 * any of its functions is called. The version report opens the libraries by itself, so that it can
 * still answer when one is missing.
 */
#include "media/av_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string_view>

namespace quodex::cli::inline media {
namespace {

// Two macros are needed so that the version macro is expanded before # turns it into text: a major
// of 57 gives "libavutil.so.57", not the macro's name.
#define QUODEX_AV_TEXT(x) #x
#define QUODEX_AV_SONAME(name, major) "lib" name ".so." QUODEX_AV_TEXT(major)

// The library the headers were built against, by its soname, so that a
// program built for one major version never binds to another.
void* OpenLibrary(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    throw std::runtime_error(std::string("cannot load ") + soname + ": " +
                             (why != nullptr ? why : "unknown reason"));
  }
  return handle;
}

void* Symbol(void* handle, const char* soname, const char* name) {
  void* found = dlsym(handle, name);
  if (found == nullptr) {
    throw std::runtime_error(std::string(soname) + " has no " + name);
  }
  return found;
}

// Expands inside an accessor, whose locals functions, handle and soname it uses. The cast takes
// the pointer type from the header's declaration, so a new function needs only its name added to
// the list.
#define QUODEX_AV_BIND(name) \
  functions.name = reinterpret_cast<decltype(functions.name)>(Symbol(handle, soname, #name));

}  // namespace

// Each accessor binds its library's functions once, on its first call.
#define QUODEX_AV_ACCESSOR(accessor, Functions, list, library, major) \
  const Functions& accessor() {                                       \
    static const Functions loaded = [] {                              \
      const char* soname = QUODEX_AV_SONAME(library, major);          \
      void* handle = OpenLibrary(soname);                             \
      Functions functions;                                            \
      list(QUODEX_AV_BIND) return functions;                          \
    }();                                                              \
    return loaded;                                                    \
  }

// If loading throws, the static stays uninitialised and the next call tries again. The handles are
// not closed, which keeps the bound pointers valid.
QUODEX_AV_ACCESSOR(AvUtil, AvUtilFunctions, QUODEX_AVUTIL_FUNCTIONS, "avutil",
                   LIBAVUTIL_VERSION_MAJOR)
QUODEX_AV_ACCESSOR(AvCodec, AvCodecFunctions, QUODEX_AVCODEC_FUNCTIONS, "avcodec",
                   LIBAVCODEC_VERSION_MAJOR)
QUODEX_AV_ACCESSOR(AvFormat, AvFormatFunctions, QUODEX_AVFORMAT_FUNCTIONS, "avformat",
                   LIBAVFORMAT_VERSION_MAJOR)
QUODEX_AV_ACCESSOR(AvFilter, AvFilterFunctions, QUODEX_AVFILTER_FUNCTIONS, "avfilter",
                   LIBAVFILTER_VERSION_MAJOR)

void LoadAvLibraries() {
  // Called for their effect alone, so that a missing library shows here and not midway through the
  // work. libavfilter is left to its accessor's first call.
  AvUtil();
  AvCodec();
  AvFormat();
}

std::string AvVersionText() {
  struct Library {
    const char* name;
    const char* soname;
  };
  static constexpr Library kLibraries[] = {
      {"avformat", QUODEX_AV_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)},
      {"avcodec", QUODEX_AV_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR)},
      {"avutil", QUODEX_AV_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR)},
  };
  std::string release = "FFmpeg";
  std::string versions;
  for (const Library& library : kLibraries) {
    std::string text = std::string("lib") + library.name + " ";
    void* handle = dlopen(library.soname, RTLD_LAZY | RTLD_LOCAL);
    // The function's name is built from the library's, such as avformat_version; a failed load and
    // a missing symbol both end as null and are reported as missing.
    void* version = handle != nullptr
                        ? dlsym(handle, (std::string(library.name) + "_version").c_str())
                        : nullptr;
    if (version != nullptr) {
      // One integer holds all three parts, major << 16 | minor << 8 | micro: 3873636 reads as
      // 59.27.100.
      const unsigned value = reinterpret_cast<unsigned (*)()>(version)();
      text += std::to_string(AV_VERSION_MAJOR(value)) + "." +
              std::to_string(AV_VERSION_MINOR(value)) + "." +
              std::to_string(AV_VERSION_MICRO(value));
    } else {
      text += std::string("missing (") + library.soname + ")";
    }
    // Only libavutil exports av_version_info; without it the release stays plain "FFmpeg".
    if (handle != nullptr && std::string_view(library.name) == "avutil") {
      if (void* info = dlsym(handle, "av_version_info"); info != nullptr) {
        release += std::string(" ") + reinterpret_cast<const char* (*)()>(info)();
      }
    }
    versions += (versions.empty() ? "" : ", ") + text;
  }
  return release + " (" + versions + ")";
}

// Loads libavutil if need be, so it can itself throw.
std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  AvUtil().av_strerror(code, text, sizeof text);
  return text;
}

// av_crc leaves out the inversions that this CRC-32 has before and after the data, so they are
// done here by the all-ones start value and the final XOR. Empty data gives 0, and "123456789"
// gives 0xCBF43926.
uint32_t Crc32(std::span<const uint8_t> data) {
  const AVCRC* table = AvUtil().av_crc_get_table(AV_CRC_32_IEEE_LE);
  return AvUtil().av_crc(table, UINT32_MAX, data.data(), data.size()) ^ UINT32_MAX;
}

}  // namespace quodex::cli::inline media
