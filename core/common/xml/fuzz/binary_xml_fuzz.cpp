// Reads arbitrary bytes as a binary XML stream (after the magic); what reads
// back must be written and read again without failure.
#include <cstdint>
#include <memory>

#include "core/common/xml/xml_document.h"
#include "core/file/memfile/memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> input(Common::CreateMemoryFile());
  if (size) input->Write(data, static_cast<std::uint32_t>(size));
  input->SeekSet(0);
  xml_parser::Document document;
  if (!xml_parser::ReadBinaryXml(document, *input) || !document.Root()) return 0;
  std::unique_ptr<Common::MemoryFile> output(Common::CreateMemoryFile());
  if (!xml_parser::WriteDocument(document, *output, xml_parser::kWriteBinary)) return 0;
  output->SeekSet(4);  // past the magic, as the reader expects
  xml_parser::Document again;
  if (!xml_parser::ReadBinaryXml(again, *output)) __builtin_trap();
  return 0;
}
