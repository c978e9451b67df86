/*
 * Checks the look-up of system file names that get special treatment, where some names count only
 * in the root folder and others in every folder. A table drives the wide-string check, and two
 * direct calls cover the look-up by narrow string.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/resizer/library/system_names.h"

namespace resizer {
namespace {

TEST(ResizerSpecialNames, RootAndEveryDirectory) {
  struct Case {
    const char16_t* name;
    bool root;
    bool special;
  };
  // Besides the root rule, the rows show that case is ignored, and that a longer name, a foreign
  // last letter or an empty name does not match.
  const Case cases[] = {
      {u"pagefile.sys", true, true},    {u"pagefile.sys", false, false}, {u"win386.swp", false, true},
      {u"WIN386.SWP", true, true},      {u"PAGEFILE.SYSX", true, false}, {u"PAGEFILE.SY\u00e9", true, false},
      {u"386spart.par", true, true},    {u"HYBERN8", true, true},        {u"DOS DATA.SF", true, true},
      {u"ABCDEFGHIJKLM", true, false},  {u"", true, false},              {u"vmmhiber.w9x", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSpecialSystemFileName(c.name, c.root), c.special) << std::string(c.name, c.name + 3);
  EXPECT_TRUE(FindSpecialSystemFileName("HIBERFIL.SYS", true));
  EXPECT_FALSE(FindSpecialSystemFileName("HIBERFIL.SYS", false));
}

}  // namespace
}  // namespace resizer
