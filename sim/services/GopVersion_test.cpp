// The graphics driver's version protocol: its text for English, refusals for other languages
// and a missing out pointer, and a producer set to fail.
#include "sim/services/GopVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(GopVersionProducer, AnswersEnglishOnly) {
  sim::GopVersionProducer gop(u"9.0.1034");
  GOP_VERSION_PROTOCOL* p = gop.Protocol();
  struct Case {
    const char* language;
    EFI_STATUS status;
  };
  for (Case c : {Case{"en-US", EFI_SUCCESS}, Case{"en", EFI_SUCCESS}, Case{"de-DE", EFI_UNSUPPORTED}, Case{"", EFI_UNSUPPORTED}}) {
    CHAR16* text = nullptr;
    EXPECT_EQ(p->GetVersion(p, c.language, &text), c.status) << c.language;
    if (c.status == EFI_SUCCESS) EXPECT_EQ(std::u16string(text), u"9.0.1034");
  }
  EXPECT_EQ(p->GetVersion(p, "en-US", nullptr), EFI_INVALID_PARAMETER);
  sim::GopVersionProducer failing(u"1.0", EFI_DEVICE_ERROR);
  CHAR16* text = nullptr;
  EXPECT_EQ(failing.Protocol()->GetVersion(failing.Protocol(), "en-US", &text), EFI_DEVICE_ERROR);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(gop.Calls(), 4u);
}

}  // namespace
