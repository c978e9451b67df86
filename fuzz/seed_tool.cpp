// Helps fuzz/make_seeds.sh: writes the binary XML form of an XML text file
// (seeds for the binary XML target are made from the XML seeds), an empty
// hive for hivexsh to fill, or the built-in message catalogue.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/common/message_catalog.h"
#include "core/common/xml/xml_document.h"
#include "core/file/memfile/memfile.h"
#include "testing/hive_fixture.h"
#include "testing/refs_builder.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hive") == 0) {
    testkit::MakeEmptyHive(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "refs") == 0) {
    // A small ReFS volume in the input form of the refs_volume target
    // (version 1 when the output name holds "v1").
    testkit::refs::DirPlan root;
    root.files = {{u"a.txt", testkit::refs::Pattern(5000, 1)}, {u"b.bin", testkit::refs::Pattern(9000, 2)}};
    root.files[1].chunks = testkit::refs::Checksum::kCrc32c;
    root.files[1].holeFirst = 1;
    root.files[1].holeCount = 1;
    testkit::refs::DirPlan sub{u"sub"};
    sub.files = {{u"c", testkit::refs::Pattern(100, 3)}};
    root.dirs = {sub};
    testkit::refs::Options options;
    // With the cluster allocator's table (the resizer's target) when the
    // output name holds "allocator".
    options.allocatorTable = std::strstr(argv[2], "allocator") != nullptr;
    if (std::strstr(argv[2], "v1")) {
      // The version 1 form of the same tree.
      options.version = 1;
      options.clusterBytes = 65536;
    }
    const std::vector<std::uint8_t> records = testkit::refs::Build(options, root).PieceRecords();
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fwrite(records.data(), 1, records.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "catalog") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fwrite(Common::BuiltinCatalog(), 1, Common::BuiltinCatalogSize(), out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seed_tool INPUT.xml OUTPUT.bxml | hive OUTPUT | refs OUTPUT | catalog OUTPUT\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  std::unique_ptr<Common::MemoryFile> text(Common::CreateMemoryFile());
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text->Write(buf, static_cast<std::uint32_t>(n));
  std::fclose(in);
  text->SeekSet(0);
  xml_parser::Document doc;
  int line = 0, column = 0;
  if (!xml_parser::ParseDocument(doc, *text, line, column)) return 1;
  std::unique_ptr<Common::MemoryFile> bin(Common::CreateMemoryFile());
  if (!xml_parser::WriteDocument(doc, *bin, xml_parser::kWriteBinary)) return 1;
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  // The reader starts after the 4-byte magic, so the seed does too.
  std::fwrite(bin->GetData() + 4, 1, bin->GetSize() - 4, out);
  return std::fclose(out) == 0 ? 0 : 1;
}
