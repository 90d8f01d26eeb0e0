// `dxesim boot`: a whole simulated boot of the default board. The four driver images are
// dispatched in order, then the boot's events are driven in boot order, and everything that
// happened and was produced is gathered into one report (text and JSON from the same data).
//
// The boot is a table of phases (BootPhases(), Boot.cpp), each a function of its own that plays
// one moment of the firmware core or of a bus driver. What the boot produced is gathered by
// report sections (ReportSections(), sections/Sections.cpp): each model or service owns one, in
// a file of its own under sections/, with its JSON, its text and the files it writes for --out.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class ImageRunner;
class Platform;
class Machine;
class BoardComponents;

struct BootOptions {
  std::string imagesDir;   // folder of the .efi images
  std::string nvramFile;   // variable store kept between runs ("" = none)
  std::string outDir;      // produced tables written here ("" = none)
  uint64_t osLoaderDelayNs = 0;  // virtual time added before the OS loader starts (a slow boot)
  bool loadBeforeLock = false;  // the board loads an image between End of DXE and ready to lock
  // Board scenarios applied in order on the default board settings (BoardScenarioNames()).
  std::vector<std::string> scenarios;
  std::string keys;        // what the operator types at the console, in order
  // Called once the board is built, before any image is dispatched: tests add components here.
  std::function<void(ImageRunner&)> prepare;
};

// The dispatch order of the driver images.
inline constexpr const char* BOOT_IMAGES[] = {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver",
                                              "HotPlugPolicyDriver"};

// What a phase and a section see of the boot in progress.
class BootContext {
 public:
  BootContext(ImageRunner& runner, BoardComponents& components, const BootOptions& options, nlohmann::json& report);

  ImageRunner& runner;
  Platform& platform;
  Machine& machine;
  BoardComponents& components;
  const BootOptions& options;
  nlohmann::json& report;  // the whole report: "images", "steps", "produced", "machine", ...

  // Records one step of the boot: its event, "done"/"skipped"/"stopped"/"not reached", a detail.
  void Step(const std::string& event, const std::string& outcome, const std::string& detail);
  // Runs one step under the stop guard and records it; `work` returns the step's detail.
  // Returns false when the boot had stopped before or stops in it.
  bool Guarded(const std::string& event, const std::function<std::string()>& work);
  // A step whose component is absent: "skipped" with the reason (or "not reached" after a stop).
  void Skip(const std::string& event, const std::string& reason);
  bool Stopped() const;

  // State a section keeps across phases (e.g. a snapshot taken before Ready to Boot), by key.
  nlohmann::json& State(const std::string& key) { return state_[key]; }

 private:
  std::map<std::string, nlohmann::json> state_;
};

// One moment of the boot.
struct BootPhase {
  std::string name;
  std::function<void(BootContext&)> run;
};
const std::vector<BootPhase>& BootPhases();

// One model's or service's part of the report. Every member but `key` may be empty.
struct ReportSection {
  std::string key;  // its value is report["produced"][key]
  // Called before and after every phase, with the phase's name.
  std::function<void(BootContext&, const std::string& phase)> beforePhase, afterPhase;
  // After the boot: the section's JSON.
  std::function<nlohmann::json(BootContext&)> collect;
  // --out DIR: writes the section's files, appending each path written to `written`.
  std::function<void(BootContext&, const nlohmann::json& section, const std::filesystem::path& dir,
                     nlohmann::json& written)>
      write;
  // Its part of the readable report, from its JSON alone (a report read back from a file works).
  std::function<void(const nlohmann::json& section, std::ostream& out)> text;
  // Its part of the HTML report (`dxesim boot --html`), from its JSON alone: the body of one
  // <section>, under a heading of its own (HtmlReport.h has the escaping and the table helpers).
  std::string htmlTitle;
  std::function<void(const nlohmann::json& section, std::ostream& out)> html;
};
const std::vector<ReportSection>& ReportSections();

// Runs the boot and returns the report.
nlohmann::json RunBoot(const BootOptions& options);
// The readable form of a report.
std::string BootReportText(const nlohmann::json& report);
// The report as one self-contained HTML page (inline CSS and SVG, nothing fetched).
std::string BootReportHtml(const nlohmann::json& report);

}  // namespace sim
