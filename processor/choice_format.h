// The "choice" and "concord" subformats: one of several texts picked by the
// value of an argument. A style holds clauses "limit relation text" separated
// by "|"; "#" (or U+2264) means equal, "<" limit below the value, ">" limit
// above it. "choice" takes the first clause whose relation holds; "concord"
// takes the clause whose limit is the plural category of the value (the
// catalogue's plural rule picks the two-form or the three-form rule), or the
// last clause.
#pragma once

#include <cstdint>
#include <memory>

#include "processor/message_format.h"
#include "processor/number_formats.h"

namespace Processor {

// The value as a choice compares it: numbers as they are, a text as its
// length, a flag as 0 or 1, anything else as 0.
double ChoiceNumber(const Variant& value);

// The plural category of a number: 0 or 1 under the two-form rule; 0, 1 or 2
// under the three-form rule.
std::int32_t PluralCategory(double value, bool twoForms);

class SubformatChoice : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 protected:
  // True when the clause is chosen; its text is then appended to out.
  virtual bool Match(const Variant& value, String& out, const String& limit, const String& relation,
                     const String& text);
  // Runs Match over the clauses of the style; true once one is chosen.
  bool ScanClauses(const Variant& value, String& out, const String* fields, std::int32_t count);
  // The limit read in the regional format, truncated toward zero.
  std::int32_t ReadLimit(const String& limit);

 private:
  std::unique_ptr<NumberFormatWin> limits_;
};

class SubformatConcord : public SubformatChoice {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 protected:
  bool Match(const Variant& value, String& out, const String& limit, const String& relation, const String& text) override;

 private:
  std::int32_t category_ = 0;
  String fallback_;
};

}  // namespace Processor
