// Boot loader entries (BLS): the files "*.conf" of "loader/entries",
// each a list of lines key, blanks, value. Every line is kept in file order,
// so what the caller does not change survives a rewrite (the blanks before a
// key are dropped, those after it become one space). Text is bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

class i_dir;

namespace BLS {

// One entry file.
class Entry {
 public:
  // Parses the whole file, replacing the entry's lines; an entry needs a
  // "linux" line, and every keyed line a value.
  [[nodiscard]] virtual Common::Error Init(const std::vector<std::uint8_t>& data) = 0;
  // The values of every line of `key`, in file order.
  virtual std::vector<std::string> GetValues(const std::string& key) = 0;
  // The key's first lines take the values in place, surplus lines of the key
  // go, missing ones are added at the end. Marks the entry modified.
  virtual void SetValues(const std::string& key, const std::vector<std::string>& values) = 0;
  virtual std::string GetTitle() = 0;
  virtual std::string GetLinux() = 0;
  // Every "options" value, joined with one space.
  virtual std::string GetOptions() = 0;
  virtual void SetOptions(const std::string& text) = 0;
  virtual std::vector<std::string> GetInitrd() = 0;
  virtual bool IsModified() = 0;
  // The text the entry's file gets: each line followed by LF.
  virtual std::string ToString() = 0;

 protected:
  ~Entry() = default;
};

// One entries directory.
class Config {
 public:
  // The names of the entry files (at least one character before ".conf"), in
  // the directory's own order.
  [[nodiscard]] virtual Common::Error ListEntries(std::vector<std::u16string>& names) = 0;
  // The entry of a file, read once; later calls hand out the same object.
  [[nodiscard]] virtual Common::Error GetEntry(const std::u16string& name, std::shared_ptr<Entry>& entry) = 0;
  // Writes every modified entry back through the safe file writer, which
  // never leaves a file cut short; a written entry is no longer modified.
  [[nodiscard]] virtual Common::Error CommitEntries() = 0;

 protected:
  ~Config() = default;
};

// Opens "loader/entries" below `dir` (which stays the caller's). `config` is
// set only on success.
[[nodiscard]] Common::Error Open(i_dir& dir, std::shared_ptr<Config>& config);

// A new entry read from a file's bytes (what GetEntry does after reading).
[[nodiscard]] Common::Error ReadEntry(const std::vector<std::uint8_t>& data, std::shared_ptr<Entry>& entry);

}  // namespace BLS
