// Volume handlers and a computer that keep drive letters in memory the way a
// platform does: a letter belongs to one volume at a time, and the computer's
// free-letter mask (bit 0 for C) is what no volume and nothing outside holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

struct LetterBoard {
  std::map<std::uint8_t, const void*> owners;
  std::uint32_t outside = 0;  // letters held by something the model does not know (bit 0 = C)

  std::uint32_t FreeMask() const {
    std::uint32_t taken = outside;
    for (const auto& [letter, owner] : owners) {
      if (letter >= 'C' && letter <= 'Z') taken |= 1u << (letter - 'C');
    }
    return ~taken & 0xFFFFFF;
  }
  // Every letter but these is held outside.
  void OnlyFree(const std::string& letters) {
    outside = 0xFFFFFF;
    for (char c : letters) outside &= ~(1u << (c - 'C'));
  }
};

class FakeVolume : public vol_handler {
 public:
  explicit FakeVolume(LetterBoard* board, std::uint64_t sectors = 0) : vol_handler(2), board_(board) {
    if (sectors) SetSize(sectors - 1);
  }
  ~FakeVolume() override { Forget(); }

  Common::Error VolGetLetter(std::uint8_t& letter) override {
    letter = letter_;
    return {};
  }
  Common::Error VolSetLetter(std::uint8_t letter, std::uint8_t& pending) override {
    pending = 0;
    ++letterCalls;
    if (letter < 'A' || letter > 'Z') letter = kNoLetter;
    auto owner = board_->owners.find(letter);
    if (owner != board_->owners.end() && owner->second != this) {
      return Common::Error(CORVANE_HERE, 0x100041, u"letter in use");
    }
    Forget();
    letter_ = letter;
    if (letter != kNoLetter) board_->owners[letter] = this;
    return {};
  }
  Common::Error VolGetGuid(GuidBytes& guid) override {
    if (guidFails) return Common::Error(CORVANE_HERE, 0x100042, u"no guid");
    guid = this->guid;
    return {};
  }
  Common::Error GetName(const char16_t*& out) override {
    if (textsFail) return Common::Error(CORVANE_HERE, 0x100043, u"no name");
    out = name.empty() ? nullptr : name.c_str();
    return {};
  }
  Common::Error GetAltName(const char16_t*& out) override {
    if (textsFail) return Common::Error(CORVANE_HERE, 0x100044, u"no text");
    out = text.empty() ? nullptr : text.c_str();
    return {};
  }
  Common::Error VolGetFlags(std::uint32_t& flags) override {
    flags = 0;
    return {};
  }
  Common::Error VolDelete() override {
    ++deletes;
    return {};
  }
  Common::Error DirectPartitionCreate() override {
    ++directCreates;
    return {};
  }
  Common::Error VolCreateInt(stddisk*, std::uint64_t first, std::uint64_t count, std::uint8_t letter) override {
    created = true;
    createdFirst = first;
    createdCount = count;
    createdLetter = letter;
    std::uint8_t pending = 0;
    return VolSetLetter(letter, pending);
  }

  std::uint8_t Letter() const { return letter_; }

  GuidBytes guid{};
  bool guidFails = false;
  bool textsFail = false;
  std::u16string name, text;
  int directCreates = 0;
  int deletes = 0;
  int letterCalls = 0;
  bool created = false;
  std::uint64_t createdFirst = 0, createdCount = 0;
  std::uint8_t createdLetter = 0;

 private:
  void Forget() {
    auto it = board_->owners.find(letter_);
    if (it != board_->owners.end() && it->second == this) board_->owners.erase(it);
    letter_ = kNoLetter;
  }
  LetterBoard* board_;
  std::uint8_t letter_ = kNoLetter;
};

class FakeComputer : public plain_computer {
 public:
  Common::Error SbGetFreeLetters(std::uint32_t& mask) override {
    mask = board.FreeMask();
    return {};
  }
  vol_handler* CreateVolumeHandler() override {
    auto* v = new FakeVolume(&board);
    made.push_back(v);
    return v;
  }
  void LettersApplied() override { ++lettersApplied; }

  LetterBoard board;
  std::vector<FakeVolume*> made;  // not owned
  int lettersApplied = 0;
};
