// What BoardInitDriver did during the boot: its POST codes, the debug messages the trace hub
// decoded, the DIMM prompt on the console, the TPM event log with PCR 7, and the S3 boot script.
// --out writes the event log as tpm-eventlog.bin (the binary crypto-agile log tpm2_eventlog reads).

#include "sim/board/BoardInitBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

using nlohmann::json;

// Yields one character per byte, so the text keeps the data's length: 41 00 7F becomes "A..".
std::string Printable(const std::vector<uint8_t>& data) {
  std::string s;
  for (uint8_t c : data) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return s;
}

// Turns the state left by the boot into JSON, the only input the html and text renderers get. The
// text renderer reads these keys without defaults, so each must be set even when its list is
// empty.
json Collect(BootContext& boot) {
  json j;
  json post = json::array();
  for (const auto& w : boot.machine.PostCodes().Log()) post.push_back(Hex(w.value));
  j["post_codes"] = post;
  j["trace_hub_messages"] = boot.platform.trace().Of("message");
  const std::string prompt = "Error...! Invalid DIMM Population.";
  const std::string console = boot.platform.ConsoleText();
  // An exact substring match against the whole console text: if the driver's wording changes, this
  // reports false although a prompt appeared.
  j["dimm_prompt_shown"] = console.find(prompt) != std::string::npos;
  j["keys_read"] = boot.platform.trace().Of("key");
  const Tcg2Model& tpm = boot.components.BoardInit().tcg2;
  json events = json::array();
  // Events that found the log full are listed too, with logged false, so this list can hold more
  // than the binary log does.
  for (const auto& e : tpm.Events())
    events.push_back({{"pcr", e.pcr}, {"type", Hex(e.type)}, {"sha256", HexBytes(e.digest.data(), e.digest.size())},
                      {"data", Printable(e.data)}, {"logged", e.logged}});
  j["tpm_events"] = events;
  // The register's final value. Replaying the PCR 7 digests in order from an all-zero register
  // must give the same 32 bytes.
  j["tpm_pcr7_sha256"] = HexBytes(tpm.Pcr(7).data(), 32);
  j["tpm_event_log_bytes"] = tpm.EventLog().size();
  json script = json::array();
  for (const auto& e : boot.components.BoardInit().s3.Script()) script.push_back(S3SaveStateModel::Describe(e));
  j["s3_boot_script"] = script;
  return j;
}

}  // namespace

// collect and write run against the live boot, while html and text see only the JSON from Collect.
ReportSection BoardInitSection() {
  ReportSection s;
  s.key = "board_init";
  s.htmlTitle = "Board initialisation";
  s.collect = Collect;
  s.write = [](BootContext& boot, const json&, const std::filesystem::path& dir, json& written) {
    // The JSON keeps only the log's size, so the bytes are fetched from the model again. Holding
    // them in a local makes data() and size() describe one buffer that outlives the write.
    const std::vector<uint8_t> log = boot.components.BoardInit().tcg2.EventLog();
    WriteOutFile(dir, "tpm-eventlog.bin", log.data(), log.size(), written);
  };
  s.html = [](const json& j, std::ostream& o) {
    using html::Escape;
    o << "<h3>POST codes (port 0x80)</h3>\n<p class=\"mono\">";
    for (const auto& c : j.value("post_codes", json::array())) o << Escape(html::Text(c)) << " ";
    o << "</p>\n<h3>Trace-hub debug messages</h3>\n";
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the lambda.
    const json& messages = j.value("trace_hub_messages", json::array());
    if (messages.empty()) o << "<p class=\"none\">(none: the CMOS debug switch is off, or nothing was written)</p>\n";
    else {
      o << "<pre>";
      // No separator is added, since messages carry their own line ends, as in "POSTCODE =
      // <00007600>\r\n", and the pre element preserves them.
      for (const auto& m : messages) o << Escape(html::Text(m));
      o << "</pre>\n";
    }
    o << "<h3>DIMM population prompt</h3>\n<p>" << (j.value("dimm_prompt_shown", false) ? "shown" : "not shown");
    // The default covers a missing key, so j["keys_read"] is reached only when it exists and has
    // entries. The dump shows the list in JSON form, such as ["q","y"].
    if (!j.value("keys_read", json::array()).empty()) o << "; keys read: " << Escape(j["keys_read"].dump());
    o << "</p>\n<h3>TPM event log (PCR 7, SHA-256)</h3>\n";
    // The keys and the column headings are paired by position, so a column added to one list needs
    // its partner at the same place in the other.
    html::Table(o, j.value("tpm_events", json::array()), {"pcr", "type", "data", "sha256", "logged"},
                {"PCR", "event type", "event data", "SHA-256 digest", "in the log"});
    o << "<p>PCR 7 = <span class=\"mono\">" << Escape(j.value("tpm_pcr7_sha256", "")) << "</span>; the log holds "
      << j.value("tpm_event_log_bytes", 0) << " bytes</p>\n<h3>S3 boot script</h3>\n";
    html::Value(o, j.value("s3_boot_script", json::array()));
  };
  s.text = [](const json& j, std::ostream& o) {
    o << "\nBoard initialisation\n  POST codes:";
    for (const auto& c : j["post_codes"]) o << " " << c.get<std::string>();
    o << "\n  Trace-hub debug messages (" << j["trace_hub_messages"].size() << "):\n";
    for (const auto& m : j["trace_hub_messages"]) {
      // A copy, so that trailing line ends can be stripped without touching the report: "x\r\n"
      // loses the \n, then the \r. Line breaks inside a message remain.
      std::string text = m.get<std::string>();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      o << "    " << text << "\n";
    }
    o << "  DIMM population prompt: " << (j["dimm_prompt_shown"].get<bool>() ? "shown" : "not shown");
    if (!j["keys_read"].empty()) {
      o << ", keys read:";
      // get<std::string>() throws on any other JSON type, so the trace must record keys as
      // strings.
      for (const auto& k : j["keys_read"]) o << " " << k.get<std::string>();
    }
    o << "\n  TPM event log (" << j["tpm_event_log_bytes"].get<size_t>() << " bytes, SHA-256 bank):\n";
    if (j["tpm_events"].empty()) o << "    (no events measured)\n";
    // Prints events in the order they were collected and marks those missing from the binary log,
    // which explains a difference between this list and tpm-eventlog.bin.
    for (const auto& e : j["tpm_events"])
      o << "    PCR " << e["pcr"].get<unsigned>() << "  " << e["type"].get<std::string>() << "  \""
        << e["data"].get<std::string>() << "\"  " << e["sha256"].get<std::string>()
        << (e["logged"].get<bool>() ? "" : "  (not logged: log full)") << "\n";
    o << "  PCR 7 (SHA-256): " << j["tpm_pcr7_sha256"].get<std::string>() << "\n";
    o << "  S3 boot script:\n";
    if (j["s3_boot_script"].empty()) o << "    (empty)\n";
    // Each entry is already a finished line of text from S3SaveStateModel::Describe, so nothing is
    // formatted here.
    for (const auto& line : j["s3_boot_script"]) o << "    " << line.get<std::string>() << "\n";
  };
  return s;
}

}  // namespace sim
