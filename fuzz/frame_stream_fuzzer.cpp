// The frame stream alone: the input is the bytes of one fragment, played
// through the exports from a catalogue made once, whose fragment spans the
// largest input and whose key frames point into it.
#include "fuzz_common.h"
#include "platform/platform.h"
#include "store_builder.h"
#include "support/memory_file_system.h"

namespace {

namespace sb = quodex::storebuilder;

constexpr char kRoot[] = "card";
constexpr uint32_t kStart = 1611561600;
constexpr uint32_t kFragmentBytes = 65536;

// A data file whose one fragment runs over the first kFragmentBytes; the
// frames themselves are replaced by each input.
sb::StoreSpec CatalogueStore() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart;
  fragment.end_time = kStart + 60;
  sb::FrameSpec filler;
  filler.payload.resize(kFragmentBytes - sb::kFrameHeaderBytes);
  fragment.frames = {filler};
  for (const uint32_t offset : {0u, 64u, 1024u, 8192u}) {
    fragment.key_frames.push_back({-1, offset, kStart + offset / 64, 0});
  }
  sb::StoreSpec store;
  store.index = {{1, 1, kStart, kStart + 3600}};
  store.data_files = {sb::DataFileSpec{1, {fragment}, {}, {}}};
  return store;
}

struct Catalogue {
  Catalogue() {
    for (auto& [name, bytes] : sb::BuildStore(CatalogueStore())) {
      files.AddFile(quodex::platform::JoinPath(kRoot, name), std::move(bytes));
    }
    quodex::testing::ScopedStoreFileSystem scoped(&files);
    service.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1);
  }
  quodex::testing::MemoryFileSystem files;
  quodex::CFileSearchZKR service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quodex;
  static Catalogue* catalogue = new Catalogue();
  testing::MemoryFileSystem files;
  files.AddFile(platform::JoinPath(kRoot, sb::DataFileName(1)),
                std::vector<uint8_t>(data, data + size));
  testing::ScopedStoreFileSystem scoped(&files);
  fuzz::ScopedService scoped_service(catalogue->service);
  fuzz::PlayThrough({"card\\20210125\\1611561600.dat", 1});
  return 0;
}
