/*
 * Runs this program's own check as a child process and turns its JSON report into time spans per
 * channel. The constructor starts a thread that reads the report, maps the findings onto the
 * store's layout and stores the result; until then Json answers with the state "checking". lock_
 * guards the result and the child's handle, which the destructor uses to end the check early.
 */
#include "view/damage_marks.h"

#include <csignal>

#include "store/store_layout.h"
#include "times.h"

namespace quodex::cli::view {

namespace {

nlohmann::json Mark(int channel, int64_t from_s, int64_t to_s, const std::string& problem) {
  return {{"channel", channel},
          {"from_us", from_s * 1000000},
          {"to_us", to_s * 1000000},
          {"problem", problem}};
}

// A finding on a fragment marks that fragment's times; one on a whole data
// file marks what its index record spans.
nlohmann::json MarksOf(const nlohmann::json& problems, const cli::StoreLayout& layout) {
  const int64_t bias = cli::HostStoreClockBias();
  nlohmann::json marks = nlohmann::json::array();
  for (const auto& finding : problems) {
    const std::string file = finding.value("file", "");
    const std::string problem = finding.value("problem", "");
    for (const cli::DataFileLayout& data : layout.files) {
      if (data.path != file) {
        continue;
      }
      const int channel = data.index.chan;
      if (!finding["fragment"].is_number_integer()) {
        marks.push_back(Mark(channel, int64_t{data.index.start_time} - bias,
                             int64_t{data.index.end_time} - bias, problem));
        continue;
      }
      const size_t at = finding["fragment"].get<size_t>();
      // An index past the end gives no mark: with 5 fragments, 0 to 4 are placed and 5 is dropped.
      if (at < data.fragments.size()) {
        const FragmentRecord& record = data.fragments[at];
        marks.push_back(Mark(channel, int64_t{record.start_time} - bias,
                             int64_t{record.end_time} - bias, problem));
      }
    }
  }
  return marks;
}

}  // namespace

DamageMarks::DamageMarks(std::string root)
    : root_(std::move(root)), result_({{"state", "checking"}, {"marks", nlohmann::json::array()}}) {
  worker_ = std::thread([this] { Run(); });
}

DamageMarks::~DamageMarks() {
  {
    // The lock is let go before the join, as Run needs it to store its result; holding it on would
    // block both for good.
    const std::lock_guard<std::mutex> hold(lock_);
    if (check_ && result_["state"] == "checking") {
      check_->Kill(SIGTERM);
    }
  }
  worker_.join();
}

// The check's report on stdout; its progress and messages are dropped.
void DamageMarks::Run() {
  std::string report;
  try {
    cli::ChildOptions options =
        cli::SelfOptions({"quodex", "--progress", "none", "check", "--json", root_});
    options.out = cli::Stream::kPipe;
    options.err = cli::Stream::kNull;
    auto started = std::make_unique<cli::ChildProcess>(options);
    // The reference stays good after the move below, which hands over the pointer and leaves the
    // process object where it is.
    cli::ChildProcess& check = *started;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      check_ = std::move(started);
    }
    // Read without the lock, so Json can answer meanwhile, and before Wait, as a child stuck on a
    // full pipe would never exit.
    report = check.ReadOutput();
    check.Wait();
  } catch (const cli::ChildStartError&) {
  }
  // A child that could not start leaves the report empty, which parses to a discarded value; that
  // is no object, so the state becomes "failed".
  const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
  nlohmann::json result = {{"state", "failed"}, {"marks", nlohmann::json::array()}};
  if (j.is_object() && j["problems"].is_array()) {
    result = {{"state", "done"},
              {"verdict", j.value("verdict", "")},
              {"marks", MarksOf(j["problems"], cli::ReadStoreLayout(root_))}};
  }
  const std::lock_guard<std::mutex> hold(lock_);
  result_ = std::move(result);
}

nlohmann::json DamageMarks::Json() {
  const std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

}  // namespace quodex::cli::view
