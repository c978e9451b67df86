// Stages own computers and are the entry point of the engine's requests.
#pragma once

#include <map>
#include <memory>

#include "core/fdisk/ver2c/computer.h"

namespace Fdisk {

class Stage : public IdObject, public PropertyObject {
 public:
  // What GetComputer throws; the only exception that the stage's requests
  // turn into a returned error.
  class Error : public Fdisk::Error {
   public:
    explicit Error(Common::Error e) : Fdisk::Error(std::move(e)) {}
  };

  Stage() = default;
  ~Stage() override;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  virtual Common::Error Convert(NamedVars::Bag& params) = 0;
  virtual Common::Result Create(NamedVars::Bag& params) = 0;
  virtual Common::Error Delete(NamedVars::Bag& params) = 0;
  virtual Common::Error Change(NamedVars::Bag& params) = 0;
  virtual Common::Error Merge(NamedVars::Bag& params) = 0;
  virtual Common::Error Split(NamedVars::Bag& params) = 0;
  virtual Common::Error ClearDisk(NamedVars::Bag& params) = 0;

  ObjectId CreateLocalComputer();
  // Throws 0x101C05 "Object 'Computer' cannot be found." as Stage::Error.
  Computer* GetComputer(ObjectId id);
  void RemoveComputer(ObjectId id);

 private:
  std::map<ObjectId, std::unique_ptr<Computer>> computers_;
};

class RealStage : public Stage {
 public:
  Common::Error Convert(NamedVars::Bag& params) override;
  Common::Result Create(NamedVars::Bag& params) override;
  Common::Error Delete(NamedVars::Bag& params) override;
  Common::Error Change(NamedVars::Bag& params) override;
  Common::Error Merge(NamedVars::Bag& params) override;
  Common::Error Split(NamedVars::Bag& params) override;
  Common::Error ClearDisk(NamedVars::Bag& params) override;
};

}  // namespace Fdisk
