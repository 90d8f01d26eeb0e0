// dxesim boot --html: the page of the default board's boot, rendered by a real browser (headless
// Chromium from Debian): it renders without console errors, each section is in the rendered DOM,
// it refers to nothing outside itself, and it stays small. The screenshot is kept under build/
// for a person to look at.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "sim/dxesim/Boot.h"
#include "sim/dxesim/HtmlReport.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Chromium as the probe of this workplace starts it: no network, no first-run work, a fresh
// profile; as root it cannot start sandboxed.
std::string Chromium(const fs::path& profile) {
  std::string c = "chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                  "--disable-component-update --disable-sync --user-data-dir=" + profile.string();
  if (geteuid() == 0) c += " --no-sandbox";
  return c;
}

TEST(HtmlReport, TheDefaultBoardsBootRendersInABrowserWithEverySection) {
  const char* efi = std::getenv("DXE_EFI_DIR");
  ASSERT_TRUE(efi && *efi) << "DXE_EFI_DIR is not set";
  ASSERT_EQ(Shell("command -v chromium > /dev/null"), 0) << "chromium is not installed (./x setup installs it)";
  // Beside the build, so that the screenshot outlives the test for a person to look at.
  const fs::path dir = fs::path(DXESIM_BINARY).parent_path() / "html-report";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path page = dir / "boot.html";
  ASSERT_EQ(Shell(std::string(DXESIM_BINARY) + " boot --images " + efi + " --html " + page.string() + " > " +
                (dir / "boot.txt").string()),
            0);
  const std::string html = ReadText(page);
  ASSERT_FALSE(html.empty());
  EXPECT_LT(html.size(), 2u << 20) << "the page is " << html.size() << " bytes";

  // Self-contained: no script, no stylesheet or image from anywhere, no address to fetch.
  for (const char* forbidden : {"<script", "<link", "<img", "<iframe", "@import", "url(", "http:", "https:", "src="})
    EXPECT_EQ(html.find(forbidden), std::string::npos) << forbidden;

  // The browser's view: the DOM after rendering, its console, and a screenshot.
  const std::string browser = Chromium(dir / "profile");
  ASSERT_EQ(Shell(browser + " --enable-logging=stderr --v=0 --dump-dom file://" + page.string() + " > " +
                (dir / "dom.html").string() + " 2> " + (dir / "console.txt").string()),
            0)
      << ReadText(dir / "console.txt");
  const std::string dom = ReadText(dir / "dom.html");
  for (const char* id : {"timeline", "images", "memory", "pci", "acpi_tables", "platform"})
    EXPECT_NE(dom.find(std::string("<section id=\"") + id + "\">"), std::string::npos) << id;
  // Every section of the report, as a section of its own or a part of another.
  for (const auto& s : ReportSections()) EXPECT_NE(dom.find("id=\"" + s.key + "\""), std::string::npos) << s.key;
  EXPECT_NE(dom.find("<svg"), std::string::npos);
  // Console messages of the page itself are logged as "CONSOLE(line)"; a page without script has
  // none unless the browser refused part of it.
  const std::string console = ReadText(dir / "console.txt");
  EXPECT_EQ(console.find("CONSOLE("), std::string::npos) << console;

  const fs::path shot = dir / "boot.png";
  ASSERT_EQ(Shell(browser + " --screenshot=" + shot.string() + " --window-size=1280,2400 file://" + page.string() +
                " > /dev/null 2>&1"),
            0);
  // Not blank: a PNG of the page's size with more than one colour's worth of data.
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 50000u);
  const std::string png = ReadText(shot);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  fs::remove_all(dir / "profile");
}

// What the page is built from is outside data too (a report read back from a file): text is
// escaped wherever it lands.
TEST(HtmlReport, TextFromTheReportIsEscaped) {
  EXPECT_EQ(html::Escape("<b>\"a\" & 'b'</b>"), "&lt;b&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/b&gt;");
  nlohmann::json r = {{"board", "<script>x</script>"},
                      {"images", nlohmann::json::array({{{"name", "<img src=x>"}, {"entered", false}}})},
                      {"steps", nlohmann::json::array({{{"event", "a<b"}, {"outcome", "done"}, {"detail", "&"}}})},
                      {"trace", nlohmann::json::array()},
                      {"stopped", nullptr},
                      {"produced", {{"variables", nlohmann::json::array()}}},
                      {"machine", nlohmann::json::object()}};
  const std::string page = BootReportHtml(r);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<img src"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("a&lt;b"), std::string::npos);
}

// The PHAT records, the hot-plug padding and the execution-information actions are told in
// words, one row per record or controller, not as nested JSON tables or bare numbers.
TEST(HtmlReport, RecordsReadInWords) {
  auto render = [](const std::string& key, const nlohmann::json& value) {
    std::ostringstream o;
    for (const auto& s : ReportSections())
      if (s.key == key && s.html) s.html(value, o);
    return o.str();
  };
  nlohmann::json health = {
      {"phat",
       {{"checksum_ok", true},
        {"error", ""},
        {"length", 100},
        {"records", nlohmann::json::array({{{"type", "firmware health"},
                                            {"length", 40},
                                            {"am_healthy", 0},
                                            {"board", false},
                                            {"data", "02010000"},
                                            {"device_path", "PciRoot(0x0)/Pci(0x1C,0x4)"},
                                            {"device_signature", "1F4E9A27-B3C8-4D05-8A6B-7E2194C05F38"}}})}}},
      {"error_records", nlohmann::json::array()},
      {"last_update_times", nlohmann::json::array()},
      {"mother_board_health", {{"average_ns", 5}, {"count", 1}}}};
  const std::string phat = render("platform_health", health);
  EXPECT_NE(phat.find("<span class=\"bad\">errors found</span>"), std::string::npos) << phat;
  EXPECT_NE(phat.find("PciRoot(0x0)/Pci(0x1C,0x4)<br>signature 1F4E9A27"), std::string::npos) << phat;
  EXPECT_NE(phat.find("data <code>02010000</code> (4 bytes)"), std::string::npos) << phat;

  nlohmann::json hotPlug = {
      {"controllers",
       nlohmann::json::array({{{"location", "0/00:1C.0"},
                               {"path", "PciRoot(0x0)/Pci(0x1C,0x0)"},
                               {"root", true},
                               {"state", 3},
                               {"status", "EFI_SUCCESS"},
                               {"padding",
                                {{"bus_count", 43},
                                 {"io", {{"alignment_bits", 1}, {"size", "0x0"}}},
                                 {"memory", {{"alignment_bits", 22}, {"size", "0x16000000"}}},
                                 {"prefetchable_memory", {{"alignment_bits", 28}, {"size", "0x22000000"}}}}}}})}};
  const std::string hp = render("hot_plug_controllers", hotPlug);
  EXPECT_NE(hp.find("<td>buses 43; io 0x0; memory 0x16000000 aligned to 2^22; prefetchable 0x22000000 aligned to "
                    "2^28</td>"),
            std::string::npos)
      << hp;
  EXPECT_NE(hp.find("<td>root</td>"), std::string::npos) << hp;

  // Execution-information actions: the authentication result and the initialised bit.
  nlohmann::json secureBoot = {
      {"execution_information",
       nlohmann::json::array({{{"action", 9u}, {"name", "A"}, {"signature_type", "EFI_CERT_SHA256"}, {"data", "00"}},
                              {{"action", 3u}, {"name", "B"}, {"signature_type", nullptr}, {"data", ""}}})},
      {"db_authority_record", nullptr},
      {"measured_images", nlohmann::json::array()}};
  const std::string sb = render("secure_boot", secureBoot);
  EXPECT_NE(sb.find("<td>9 (signature failed, initialised)</td>"), std::string::npos) << sb;
  EXPECT_NE(sb.find("<td>3 (signature not found)</td>"), std::string::npos) << sb;
  EXPECT_NE(sb.find("DbAuthorityRecord: none"), std::string::npos) << sb;
}

// The colours a legend shows side by side must tell the entries apart: the caching types, and
// the memory types a board's map commonly holds.
TEST(HtmlReport, LegendColoursAreFarApart) {
  auto hue = [](const std::string& colour) {
    int h = -1;
    EXPECT_EQ(std::sscanf(colour.c_str(), "hsl(%d,", &h), 1) << colour;
    return h;
  };
  const std::vector<std::vector<std::string>> groups = {
      {"mtrr UC", "mtrr WC", "mtrr WT", "mtrr WP", "mtrr WB"},
      {"Reserved", "Conventional", "BootServicesCode", "BootServicesData", "ACPIReclaim", "MemoryMappedIO", "ACPINVS",
       "RuntimeServicesCode", "RuntimeServicesData"}};
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        int d = std::abs(hue(html::ColourFor(group[i])) - hue(html::ColourFor(group[j])));
        EXPECT_GE(std::min(d, 360 - d), 30) << group[i] << " and " << group[j];
      }
    }
  }
}

}  // namespace
}  // namespace sim
