// The variable store through the runtime-services table: reads, writes and their attribute
// rules, space accounting, enumeration, runtime visibility and persistence across two boots.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/Guids.h"

namespace {

// The record text in the second persistence test spells this same GUID out, so the two must change
// together.
constexpr EFI_GUID kVendor = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// A second vendor, used to show that equal names under different GUIDs are different variables.
constexpr EFI_GUID kOther = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// NV, BS and RT are the bits 1, 2 and 4, so "attributes": 3 in the JSON texts below means NV | BS.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                 RT = EFI_VARIABLE_RUNTIME_ACCESS, HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD,
                 APPEND = EFI_VARIABLE_APPEND_WRITE;

// Each test gets its own fixture and so an empty store with default options. The table pointer
// comes from the platform, which therefore has to be declared first.
struct VariablesTest : ::testing::Test {
  sim::Platform platform;
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();

  // An empty vector becomes size 0 with a null pointer. That makes {} a deletion, or an append of
  // nothing when APPEND is given.
  EFI_STATUS Set(const CHAR16* name, UINT32 attributes, std::vector<uint8_t> data, const EFI_GUID& g = kVendor) {
    return rt->SetVariable(name, &g, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  // Reads under kVendor only. On an error the result is empty, so a caller that cares must look at
  // the status as well.
  std::vector<uint8_t> Get(const CHAR16* name, EFI_STATUS* status, UINT32* attributes = nullptr) {
    std::vector<uint8_t> buffer(256);
    UINTN size = buffer.size();
    *status = rt->GetVariable(name, &kVendor, attributes, &size, buffer.data());
    buffer.resize(EFI_ERROR(*status) ? 0 : size);
    return buffer;
  }
  // For queries that must succeed; the outputs are unset if the call fails.
  uint64_t Remaining(UINT32 attributes) {
    UINT64 max, remaining, maxSize;
    EXPECT_EQ(rt->QueryVariableInfo(attributes, &max, &remaining, &maxSize), EFI_SUCCESS);
    return remaining;
  }
};

TEST_F(VariablesTest, GetVariableReportsTheSizeItNeeds) {
  ASSERT_EQ(Set(u"Setup", NV | BS, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 2;
  // The filler shows whether a refused read wrote anything into the buffer.
  uint8_t small[2] = {0xEE, 0xEE};
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, &attributes, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, NV | BS);
  EXPECT_EQ(small[0], 0xEE);
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Setup", &s), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(s, EFI_SUCCESS);

  // The size now suffices, so the null pointer is an error and not a size query.
  size = 5;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // The buffer is shorter than the stated 5 bytes, which is harmless here because the lookup fails
  // before any copy.
  EXPECT_EQ(rt->GetVariable(u"Setup", &kOther, nullptr, &size, small), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"", &kVendor, nullptr, &size, small), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(nullptr, &kVendor, nullptr, &size, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, nullptr, small), EFI_INVALID_PARAMETER);
  // One entry for the single successful write; reads and refused calls leave none.
  EXPECT_EQ(platform.trace().Of("variable"), (std::vector<std::string>{"Setup"}));
}

TEST_F(VariablesTest, AttributeRulesDeletionAndAppend) {
  ASSERT_EQ(Set(u"Var", NV | BS | RT, {1}), EFI_SUCCESS);
  struct Case {
    const char* what;
    const CHAR16* name;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS want;
  };
  // The cases share a store that holds just "Var" with one byte. None of them may change it, which
  // is checked once after the loop.
  const Case refused[] = {
      {"runtime without boot-service access", u"New", NV | RT, {1}, EFI_INVALID_PARAMETER},
      {"hardware error record without runtime access", u"HwErrRec0001", NV | BS | HR, {1}, EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"New", BS | 0x1000, {1}, EFI_INVALID_PARAMETER},
      {"count-based authenticated write", u"New", NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, {1},
       EFI_UNSUPPORTED},
      {"other attributes for an existing variable", u"Var", NV | BS, {2}, EFI_INVALID_PARAMETER},
      {"empty name", u"", BS, {1}, EFI_INVALID_PARAMETER},
      {"deleting a missing variable", u"Missing", NV | BS, {}, EFI_NOT_FOUND},
      {"deleting with other attributes", u"Var", BS, {}, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : refused) EXPECT_EQ(Set(c.name, c.attributes, c.data), c.want) << c.what;
  // Done directly, because Set takes the size from the vector and cannot state 4 bytes with a null
  // pointer.
  EXPECT_EQ(rt->SetVariable(u"New", &kVendor, BS, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Variables().size(), 1u);
  EXPECT_EQ(platform.FindVariable(u"Var", kVendor)->data, (std::vector<uint8_t>{1}));

  // The append flag is ignored when attributes are compared with the stored ones; otherwise this
  // would be refused as a change.
  ASSERT_EQ(Set(u"Var", NV | BS | RT | APPEND, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(platform.FindVariable(u"Var", kVendor)->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(platform.FindVariable(u"Var", kVendor)->attributes, NV | BS | RT);  // append is not kept
  ASSERT_EQ(Set(u"Var", NV | BS | RT | APPEND, {}), EFI_SUCCESS);  // appending nothing changes nothing
  EXPECT_EQ(platform.FindVariable(u"Var", kVendor)->data.size(), 3u);

  ASSERT_EQ(Set(u"Var", NV | BS | RT, {}), EFI_SUCCESS);  // size 0 deletes
  EXPECT_FALSE(platform.FindVariable(u"Var", kVendor).has_value());
  // The same name now takes other attributes, since the deletion removed the old ones. As a
  // rewrite of the first "Var" this would have been invalid.
  ASSERT_EQ(Set(u"Var", BS, {9}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", 0, {9}), EFI_SUCCESS);  // attributes 0 delete
  EXPECT_FALSE(platform.FindVariable(u"Var", kVendor).has_value());
  // In order: the first write, the append, the deletion by size, the boot-service write and the
  // deletion by attributes. The empty append returned before the trace.
  EXPECT_EQ(platform.trace().Of("variable"),
            (std::vector<std::string>{"Var", "Var", "Var deleted", "Var", "Var deleted"}));
}

// Only boot-service and runtime access make a variable visible: a write naming neither deletes
// the variable, whatever else it says and whatever data it carries.
TEST_F(VariablesTest, AWriteWithoutAccessAttributesDeletes) {
  struct Case {
    const char* what;
    UINT32 stored;  // 0: no variable beforehand
    UINT32 written;
    std::vector<uint8_t> data;
    EFI_STATUS want;
  };
  // The data is never empty, so a deletion here can come only from the missing access bits and not
  // from size 0.
  const Case cases[] = {
      {"non-volatile alone, with data", NV | BS | RT, NV, {7}, EFI_SUCCESS},
      {"non-volatile alone, boot-service variable", NV | BS, NV, {7}, EFI_SUCCESS},
      {"hardware error record bits alone", NV | BS | RT | HR, NV | HR, {7}, EFI_SUCCESS},
      {"append alone", BS, APPEND, {7}, EFI_SUCCESS},
      {"non-volatile alone, no variable", 0, NV, {7}, EFI_NOT_FOUND},
      {"nothing at all, no variable", 0, 0, {7}, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Each successful case leaves the store empty again, so the next one may create "Gone" with
    // other attributes without being refused.
    if (c.stored != 0) ASSERT_EQ(Set(u"Gone", c.stored, {1, 2}), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Set(u"Gone", c.written, c.data), c.want) << c.what;
    EXPECT_FALSE(platform.FindVariable(u"Gone", kVendor).has_value()) << c.what;
  }
  // The two cases without a variable fail and add no entry.
  EXPECT_EQ(platform.trace().Of("variable").size(), 8u);  // four writes, four deletions
}

TEST_F(VariablesTest, QueryVariableInfoTracksEachStorageSeparately) {
  // Default limits, the same as those of the fixture's platform, so the expected values follow if
  // the defaults change.
  sim::VariableLimits limits;
  UINT64 max, remaining, maxSize;
  ASSERT_EQ(rt->QueryVariableInfo(NV | BS, &max, &remaining, &maxSize), EFI_SUCCESS);
  EXPECT_EQ(max, limits.nvStorage);
  EXPECT_EQ(remaining, limits.nvStorage);
  EXPECT_EQ(maxSize, limits.maxVariableSize);
  ASSERT_EQ(rt->QueryVariableInfo(NV | BS | RT | HR, &max, &remaining, &maxSize), EFI_SUCCESS);
  EXPECT_EQ(max, limits.hwErrStorage);
  EXPECT_EQ(maxSize, limits.maxHwErrVariableSize);

  // A variable takes its header, its name with terminator and its data.
  ASSERT_EQ(Set(u"Abc", NV | BS, std::vector<uint8_t>(100)), EFI_SUCCESS);
  // Three characters and the terminator take 8 bytes.
  EXPECT_EQ(Remaining(NV | BS), limits.nvStorage - (limits.headerSize + 8 + 100));
  ASSERT_EQ(Set(u"HwErrRec0001", NV | BS | RT | HR, std::vector<uint8_t>(50)), EFI_SUCCESS);
  // Twelve characters and the terminator take 26 bytes. The record is non-volatile too, and the
  // next line shows that it is not charged there as well.
  EXPECT_EQ(Remaining(NV | BS | RT | HR), limits.hwErrStorage - (limits.headerSize + 26 + 50));
  EXPECT_EQ(Remaining(NV | BS), limits.nvStorage - (limits.headerSize + 8 + 100));  // unchanged
  EXPECT_EQ(Remaining(BS), limits.volatileStorage);

  // No attributes name no storage; the two queries after it break the access rule and the rule for
  // hardware error records.
  EXPECT_EQ(rt->QueryVariableInfo(0, &max, &remaining, &maxSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(RT, &max, &remaining, &maxSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(NV | BS | HR, &max, &remaining, &maxSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(NV | BS, nullptr, &remaining, &maxSize), EFI_INVALID_PARAMETER);
}

TEST(VariableLimitsTest, OversizeIsInvalidAndAFullStoreIsOutOfResources) {
  sim::PlatformOptions options;
  // Small limits, so that each one can be hit with a few bytes. The storage limits count the
  // 20-byte header, the limits for one variable do not.
  options.variableLimits = {.nvStorage = 300, .volatileStorage = 1000, .hwErrStorage = 200,
                            .maxVariableSize = 120, .maxHwErrVariableSize = 64, .headerSize = 20};
  sim::Platform platform(options);
  auto* rt = platform.RuntimeServices();
  // Longer than any size used below, so every stated size lies inside it.
  std::vector<uint8_t> data(200);
  // "Big" takes 8 name bytes: 108 of the 120 allowed for one variable.
  EXPECT_EQ(rt->SetVariable(u"Big", &kVendor, NV | BS, 100, data.data()), EFI_SUCCESS);
  // The 13 new bytes alone would fit. Together with what is stored it comes to 8 + 100 + 13 = 121,
  // one over the limit.
  EXPECT_EQ(rt->SetVariable(u"Big", &kVendor, NV | BS | APPEND, 13, data.data()), EFI_INVALID_PARAMETER);
  // One more character in the name makes it 10 bytes, and 10 + 111 = 121.
  EXPECT_EQ(rt->SetVariable(u"Big2", &kVendor, NV | BS, 111, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"Two", &kVendor, NV | BS, 100, data.data()), EFI_SUCCESS);  // 128 + 128 used
  // Needs 20 + 8 + 40 = 68 bytes on top of 256, which makes 324 of 300. The variable itself is
  // within its own limit, hence the different status.
  EXPECT_EQ(rt->SetVariable(u"Six", &kVendor, NV | BS, 40, data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rt->SetVariable(u"Six", &kVendor, BS, 40, data.data()), EFI_SUCCESS);  // volatile space is separate
  // The name takes 26 bytes, so 40 bytes of data make 66 against a limit of 64; the 30 bytes on
  // the next line make 56.
  EXPECT_EQ(rt->SetVariable(u"HwErrRec0000", &kVendor, NV | BS | RT | HR, 40, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"HwErrRec0000", &kVendor, NV | BS | RT | HR, 30, data.data()), EFI_SUCCESS);
  // Rewriting in place only needs the difference.
  EXPECT_EQ(rt->SetVariable(u"Two", &kVendor, NV | BS, 110, data.data()), EFI_SUCCESS);
  // The old 128 bytes are given back before the new 138 are charged: 128 + 138 = 266 of 300.
  // Counting both would give 394 and fail.
  EXPECT_EQ(platform.FindVariable(u"Two", kVendor)->data.size(), 110u);
}

TEST_F(VariablesTest, GetNextVariableNameWalksEveryVariableOnce) {
  // Two variables are called "A". A walk that continued by name alone would return from the last
  // one to the first and never end.
  ASSERT_EQ(Set(u"A", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LongerName", NV | BS, {1}, kOther), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", NV | BS, {1}, kOther), EFI_SUCCESS);
  std::vector<std::pair<std::u16string, std::string>> seen;
  // An empty name asks for the first variable.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // Set again in each round, because the call replaces it with the bytes the last name used, too
    // few for a longer one.
    UINTN size = sizeof name;
    EFI_STATUS s = rt->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * 2);
    seen.emplace_back(name, sim::GuidText(guid));
  }
  ASSERT_EQ(seen.size(), 3u);
  // The walk follows the order of creation, so the second entry is the second variable written.
  EXPECT_EQ(seen[1], (std::pair<std::u16string, std::string>{u"LongerName", sim::GuidText(kOther)}));

  CHAR16 start[4] = {u'A', 0};
  guid = kVendor;
  // Just enough for "A" and its terminator, so the current name is still readable while the next
  // one does not fit.
  UINTN size = 4;  // "LongerName" needs 22 bytes
  EXPECT_EQ(rt->GetNextVariableName(&size, start, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
  // The GUID is still kVendor, as the call that was too small left it alone. No variable is called
  // "Z", so there is nothing to continue from.
  CHAR16 unknown[8] = {u'Z', 0};
  size = sizeof unknown;
  EXPECT_EQ(rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // Fills the buffer without a zero, so the name has no end within the stated size.
  CHAR16 unterminated[2] = {u'A', u'B'};
  size = sizeof unterminated;
  EXPECT_EQ(rt->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, AfterExitBootServicesOnlyRuntimeVariablesAreThere) {
  // One variable for each case: hidden after exit, readable but write-protected, and fully usable.
  // The hidden one comes first so that the enumeration below has to skip it.
  ASSERT_EQ(Set(u"BootOnly", NV | BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", BS | RT, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", NV | BS | RT, {3}), EFI_SUCCESS);
  ASSERT_EQ(platform.ExitBootServices(), EFI_SUCCESS);
  EFI_STATUS s;
  Get(u"BootOnly", &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Runtime", &s), (std::vector<uint8_t>{3}));
  // Another name than the existing one, so this is refused for lacking runtime access and not
  // because of a hidden variable.
  EXPECT_EQ(Set(u"BootOnly2", NV | BS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Volatile", BS | RT, {5}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Runtime", NV | BS | RT, {4}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Runtime", &s), (std::vector<uint8_t>{4}));
  // The hidden boot-service variable is neither shadowed by a second one nor deleted.
  EXPECT_EQ(Set(u"BootOnly", NV | BS | RT, {9}), EFI_INVALID_PARAMETER);
  // The right attributes for a deletion, yet the answer is that there is no such variable.
  EXPECT_EQ(Set(u"BootOnly", NV | BS, {}), EFI_NOT_FOUND);
  // Variables and FindVariable look at the store itself and ignore the exit state, so they can
  // show that the hidden variable is still there.
  EXPECT_EQ(platform.Variables().size(), 3u);
  EXPECT_EQ(platform.FindVariable(u"BootOnly", kVendor)->data, (std::vector<uint8_t>{1}));
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  ASSERT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Volatile");  // BootOnly is skipped
  UINT64 a, b, c;
  // Without runtime access the query is refused after exit, although it was valid before.
  EXPECT_EQ(rt->QueryVariableInfo(NV | BS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(platform.Mistakes().empty());  // runtime services are allowed after exit
}

TEST(VariablePersistence, ASecondBootSeesTheNonVolatileVariablesOfTheFirst) {
  std::string path = ::testing::TempDir() + "platform_vars_" + std::to_string(::getpid()) + ".json";
  // The first boot must start without a file. That is not an error: the platform is constructed
  // normally and the first save creates it.
  std::remove(path.c_str());
  sim::PlatformOptions options;
  options.variableFile = path;
  {
    // The scope ends the first platform before the second is built, so what the second one sees
    // has come through the file.
    sim::Platform first(options);
    auto* rt = first.RuntimeServices();
    // Contains a zero and a byte above 0x7F, to show that the data is kept as bytes and not as
    // text.
    std::vector<uint8_t> bytes = {0xDE, 0xAD, 0x00, 0xFF};
    ASSERT_EQ(rt->SetVariable(u"MotherBoardHealth", &kVendor, NV | BS | RT, 4, bytes.data()), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Gone", &kVendor, NV | BS, 4, bytes.data()), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Scratch", &kVendor, BS, 4, bytes.data()), EFI_SUCCESS);
    // Saved by the write before it, so the deletion has to rewrite the file or the variable would
    // return in the second boot.
    ASSERT_EQ(rt->SetVariable(u"Gone", &kVendor, NV | BS, 0, nullptr), EFI_SUCCESS);
    first.SetVariable(u"Setup\u00e9", kOther, NV | BS, {7});  // the board's own, non-ASCII name
  }
  {
    sim::Platform second(options);
    auto* rt = second.RuntimeServices();
    std::vector<uint8_t> buffer(16);
    UINTN size = buffer.size();
    UINT32 attributes = 0;
    ASSERT_EQ(rt->GetVariable(u"MotherBoardHealth", &kVendor, &attributes, &size, buffer.data()), EFI_SUCCESS);
    buffer.resize(size);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0xDE, 0xAD, 0x00, 0xFF}));
    EXPECT_EQ(attributes, NV | BS | RT);
    EXPECT_FALSE(second.FindVariable(u"Gone", kVendor).has_value());
    // Volatile, so it was never written to the file.
    EXPECT_FALSE(second.FindVariable(u"Scratch", kVendor).has_value());
    // The name goes out as UTF-8 and comes back as UTF-16, so the accented letter must survive
    // both conversions.
    ASSERT_TRUE(second.FindVariable(u"Setup\u00e9", kOther).has_value());
  }
  // A damaged file loads nothing and says so.
  {
    // Everything but the GUID is valid, so the failure can only come from there. The temporary
    // stream closes at the end of the statement, before the file is read.
    std::ofstream(path) << "{\"variables\": [{\"name\": \"X\", \"guid\": \"not a guid\", \"attributes\": 3, \"data\": \"00\"}]}";
    // Built without a variable file, so its own write below does not replace the damaged one.
    sim::Platform third;
    // Non-volatile on purpose: a load that succeeded would remove it, so its survival shows that
    // nothing was changed.
    third.SetVariable(u"Keep", kVendor, NV | BS, {1});
    EXPECT_FALSE(third.LoadVariables(path));
    EXPECT_TRUE(third.FindVariable(u"Keep", kVendor).has_value());
    EXPECT_FALSE(third.LoadVariables(path + ".missing"));
  }
  options.variableFile = path;
  // A configured file that exists but cannot be loaded stops construction, unlike a missing one.
  // The next line checks that the failed platform does not stay registered as the current one.
  EXPECT_THROW(sim::Platform fourth(options), std::runtime_error);
  EXPECT_EQ(sim::Platform::Current(), nullptr);
  std::remove(path.c_str());
}

TEST(VariablePersistence, AFileWithARecordSetVariableCouldNotHaveWrittenLoadsNothing) {
  std::string path = ::testing::TempDir() + "platform_vars_bad_" + std::to_string(::getpid()) + ".json";
  // Builds a file with a valid record followed by the one under test. The bad record comes second,
  // so a loader that stored records as it read them would leave "Good" behind. The name goes into
  // the text unescaped.
  auto file = [](const std::string& name, uint64_t attributes) {
    return R"({"variables": [{"name": "Good", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3,)"
           R"( "data": "01"}, {"name": ")" +
           name + R"(", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": )" +
           std::to_string(attributes) + R"(, "data": "02"}]})";
  };
  struct Case {
    const char* what;
    std::string name;
    uint64_t attributes;
    bool loads;
  };
  // Names are raw JSON text, so the doubled backslash reaches the parser as an escape for a NUL
  // character.
  const Case cases[] = {
      {"a well-formed record", "Other", NV | BS | RT, true},
      {"a hardware error record", "HwErrRec0001", NV | BS | RT | HR, true},
      {"a NUL inside the name", "Ab\\u0000c", NV | BS | RT, false},
      {"an unknown attribute bit", "Other", NV | BS | 0x1000, false},
      {"runtime without boot-service access", "Other", NV | RT, false},
      {"no access at all, which SetVariable takes as a deletion", "Other", NV, false},
      {"hardware error record without runtime access", "HwErrRec0001", NV | BS | HR, false},
      {"an authenticated-write bit", "Other", NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, false},
      {"a time-based authenticated-write bit", "Other",
       NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, false},
      {"append write", "Other", NV | BS | APPEND, false},
      {"attributes beyond 32 bits", "Other", (1ull << 32) | NV | BS, false},
  };
  for (const auto& c : cases) {
    { std::ofstream(path) << file(c.name, c.attributes); }
    // Default options again, so storing "Keep" does not overwrite the file just written.
    sim::Platform platform;
    platform.SetVariable(u"Keep", kVendor, NV | BS, {1});
    EXPECT_EQ(platform.LoadVariables(path), c.loads) << c.what;
    EXPECT_EQ(platform.FindVariable(u"Good", kVendor).has_value(), c.loads) << c.what;
    // A successful load removes the non-volatile "Keep" and brings in both records, which makes 2.
    // A refused one leaves "Keep" alone, which makes 1.
    EXPECT_EQ(platform.Variables().size(), c.loads ? 2u : 1u) << c.what;
  }
  std::remove(path.c_str());
}

TEST(VariablePersistence, AWriteTheFileCannotTakeFailsAndChangesNothing) {
  sim::PlatformOptions options;
  // The directory does not exist, so opening the file for writing fails each time. Construction
  // still works, since a missing file is accepted.
  options.variableFile = ::testing::TempDir() + "no_such_dir_" + std::to_string(::getpid()) + "/vars.json";
  sim::Platform platform(options);
  // This call keeps the variable although the save fails, which is how the store gets its starting
  // content here.
  platform.SetVariable(u"Kept", kVendor, NV | BS, {1, 2});
  auto* rt = platform.RuntimeServices();
  uint8_t data[3] = {7, 8, 9};
  struct Case {
    const char* what;
    const CHAR16* name;
    UINT32 attributes;
    UINTN size;
  };
  // The cases run on one store without a reset. Each must be rolled back completely, or the next
  // would start from something else. They cover the separate ways back: removing the new entry,
  // swapping the old data in and reinserting the erased variable.
  const Case cases[] = {
      {"new variable", u"New", NV | BS, 3},
      {"rewrite", u"Kept", NV | BS, 3},
      {"append", u"Kept", NV | BS | APPEND, 1},
      {"delete", u"Kept", NV | BS, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt->SetVariable(c.name, &kVendor, c.attributes, c.size, c.size ? data : nullptr), EFI_DEVICE_ERROR)
        << c.what;
    ASSERT_EQ(platform.Variables().size(), 1u) << c.what;
    EXPECT_EQ(platform.Variables()[0].name, u"Kept") << c.what;
    EXPECT_EQ(platform.Variables()[0].data, (std::vector<uint8_t>{1, 2})) << c.what;
  }
  // Volatile variables do not go to the file.
  EXPECT_EQ(rt->SetVariable(u"Scratch", &kVendor, BS, 3, data), EFI_SUCCESS);
  // The four failed writes left no entry, and neither did the direct call that stored "Kept".
  EXPECT_EQ(platform.trace().Of("variable"), (std::vector<std::string>{"Scratch"}));
}

}  // namespace
