/*
 * Cuts clips out of a card by running this program's export command as a child process, one for
 * each accepted request. Start checks the request, picks a free file name, starts the child and
 * gives it a follower thread. The follower feeds the child's output lines to TakeLine for the
 * progress, then records the end state and the files written. Requests and followers share the
 * jobs under lock_, so TakeLine must be called with it held.
 */
#include "view/export_jobs.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "times.h"

namespace quodex::cli::view {

namespace {

// 24 hours are 86400000000 microseconds, more than 32 bits hold, so the product is worked out in
// int64_t from its first factor.
constexpr int64_t kMaxClipUs = int64_t{24} * 3600 * 1000000;
constexpr size_t kMaxChannels = 16;

// What ParseClip lets through: a positive start, a later end, and 1 to 16 different channels that
// the card recorded. The times are the recorder's readings in microseconds, which ExportArguments
// turns into UTC.
struct ClipRequest {
  int64_t from_us = 0;
  int64_t to_us = 0;
  std::vector<int> channels;
};

ClipRequest ParseClip(const std::string& body, const std::set<int>& recorded) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j["from_us"].is_number_integer() || !j["to_us"].is_number_integer() ||
      !j["channels"].is_array()) {
    throw std::invalid_argument("an export needs from_us, to_us and channels");
  }
  ClipRequest clip{j["from_us"].get<int64_t>(), j["to_us"].get<int64_t>(), {}};
  // The sign and the order are tested first, so the subtraction cannot overflow. A clip of exactly
  // 24 hours passes.
  if (clip.from_us <= 0 || clip.to_us <= clip.from_us || clip.to_us - clip.from_us > kMaxClipUs) {
    throw std::invalid_argument("the clip must end after it starts and last at most a day");
  }
  for (const auto& channel : j["channels"]) {
    // Compared before any narrowing: 4294967297 is no channel 1.
    if (!channel.is_number_integer() || channel.get<int64_t>() < 0 ||
        channel.get<int64_t>() > 255) {
      throw std::invalid_argument("channels are numbers from 0 to 255");
    }
    const int number = static_cast<int>(channel.get<int64_t>());
    if (recorded.count(number) == 0) {
      throw std::invalid_argument("channel " + std::to_string(number) +
                                  " recorded nothing on this card");
    }
    // A repeat would count twice in the job's channels, by which TakeLine divides the progress.
    if (std::find(clip.channels.begin(), clip.channels.end(), number) != clip.channels.end()) {
      throw std::invalid_argument("channel " + std::to_string(number) + " is named twice");
    }
    clip.channels.push_back(number);
  }
  if (clip.channels.empty() || clip.channels.size() > kMaxChannels) {
    throw std::invalid_argument("an export names 1 to 16 channels");
  }
  return clip;
}

// The files an export with this base name writes: BASE.EXT, BASE-chN.EXT
// and their sidecars.
bool IsOutputOf(const std::filesystem::path& file, const std::string& base) {
  const std::string name = file.string();
  // What follows the base keeps numbered names apart: clip-20210125-080005-2.mkv is no output of
  // clip-20210125-080005. The path is compared as text, so base must spell the folder as the
  // directory listing does.
  return name.rfind(base + ".", 0) == 0 || name.rfind(base + "-ch", 0) == 0;
}

// "DIR/clip-20210125-080005" that no output of the export exists under yet.
// The time in the name is the recorder's reading, as 'quodex ls' prints it.
std::string FreeBaseName(const std::string& dir, int64_t from_us) {
  const std::string stamp = cli::RecorderClock(from_us / 1000000, "clip-%Y%m%d-%H%M%S");
  namespace fs = std::filesystem;
  // Clips that start in the same second share a stamp, so the second gets -2 and the third -3. The
  // folder is listed again for each candidate.
  for (int n = 1;; ++n) {
    const std::string base =
        (fs::path(dir) / (n == 1 ? stamp : std::string(stamp) + "-" + std::to_string(n))).string();
    bool taken = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      taken = taken || IsOutputOf(entry.path(), base);
    }
    if (!taken) {
      return base;
    }
  }
}

std::vector<std::string> ExportArguments(const std::string& root, const ClipRequest& clip,
                                         const std::string& base) {
  // The JSON progress asked for here is what TakeLine parses.
  std::vector<std::string> args{"quodex",
                                "--progress",
                                "json",
                                "export",
                                root,
                                "--from",
                                cli::UtcTextMs(cli::ReadingInstant(clip.from_us).utc_us),
                                "--to",
                                cli::UtcTextMs(cli::ReadingInstant(clip.to_us).utc_us)};
  for (int channel : clip.channels) {
    args.insert(args.end(), {"--channel", std::to_string(channel)});
  }
  args.insert(args.end(), {"-o", base + ".mkv", "--gps", base + ".gpx"});
  return args;
}

}  // namespace

ExportJobs::ExportJobs(std::string root, std::string export_dir, std::set<int> channels)
    : root_(std::move(root)), export_dir_(std::move(export_dir)), channels_(std::move(channels)) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(export_dir_)) {
    throw std::runtime_error("--export-dir " + export_dir_ + ": not a folder");
  }
  // Both paths are made absolute and their links resolved before they are compared, so a relative
  // path or a link into the store is caught too.
  const fs::path dir = fs::weakly_canonical(fs::absolute(export_dir_));
  const fs::path store = fs::weakly_canonical(fs::absolute(root_));
  // Compares whole path parts; the folder lies inside when the store's parts run out first. For a
  // store at /card, both /card/out and /card itself are refused, while /card2 differs in its first
  // name and passes.
  if (std::mismatch(store.begin(), store.end(), dir.begin(), dir.end()).first == store.end()) {
    throw std::runtime_error("--export-dir " + export_dir_ +
                             ": refused: it lies inside the store " + root_ +
                             ", which is never written");
  }
}

ExportJobs::~ExportJobs() {
  {
    // The lock is released before the joins, since a follower needs it to record its end. A job is
    // listed only once its child has started, so child is set here.
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& job : jobs_) {
      if (job->state == "running") {
        job->child->Kill(SIGTERM);
      }
    }
  }
  for (std::thread& follower : followers_) {
    follower.join();
  }
}

void ExportJobs::AddRoutes(HttpServer& server) {
  server.Post("/api/v1/exports", [this](const HttpRequest& request, HttpResponse& response) {
    Start(request, response);
  });
  server.Get("/api/v1/exports", [this](const HttpRequest&, HttpResponse& response) {
    response.Json(200, List().dump());
  });
}

void ExportJobs::Start(const HttpRequest& request, HttpResponse& response) {
  ClipRequest clip;
  try {
    clip = ParseClip(request.body, channels_);
  } catch (const std::invalid_argument& error) {
    response.Text(400, error.what());
    return;
  }
  // Held from the count to the push, so two requests at once cannot both pass the limit.
  const std::lock_guard<std::mutex> hold(lock_);
  const auto running = std::count_if(jobs_.begin(), jobs_.end(),
                                     [](const auto& job) { return job->state == "running"; });
  if (static_cast<size_t>(running) >= kMaxRunning) {
    response.headers.push_back({"Retry-After", "5"});
    response.Text(429, "an export is running already; wait for it to finish");
    return;
  }
  auto job = std::make_shared<ExportJob>();
  job->id = static_cast<int>(jobs_.size()) + 1;
  job->from_us = clip.from_us;
  job->to_us = clip.to_us;
  job->channels = static_cast<int>(clip.channels.size());
  job->base = FreeBaseName(export_dir_, clip.from_us);
  cli::ChildOptions options = cli::SelfOptions(ExportArguments(root_, clip, job->base));
  options.out = options.err = cli::Stream::kPipe;
  try {
    // The child is started before the job is listed, so a failed start leaves no job behind that
    // would seem to run for good.
    job->child = std::make_shared<cli::ChildProcess>(options);
  } catch (const cli::ChildStartError& error) {
    throw std::runtime_error("cannot start '" + options.argv[1] + "'" +
                             (error.pipe() ? ": no pipe" : ""));
  }
  jobs_.push_back(job);
  followers_.emplace_back([this, job] { Follow(job); });
  response.Json(202, nlohmann::json{{"id", job->id}}.dump());
}

bool ExportJobs::Running() {
  const std::lock_guard<std::mutex> hold(lock_);
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const auto& job) { return job->state == "running"; });
}

nlohmann::json ExportJobs::List() {
  const std::lock_guard<std::mutex> hold(lock_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs_) {
    nlohmann::json outputs = nlohmann::json::array();
    for (const ExportFile& file : job->outputs) {
      outputs.push_back({{"name", file.name}, {"size", file.size}});
    }
    list.push_back({{"id", job->id},
                    {"from_us", job->from_us},
                    {"to_us", job->to_us},
                    {"state", job->state},
                    {"progress", job->progress},
                    {"files", job->files},
                    {"outputs", outputs},
                    {"message", job->message}});
  }
  return {{"exports", list}};
}

void ExportJobs::TakeLine(ExportJob& job, const std::string& line, bool from_stderr) {
  if (!from_stderr) {
    return;  // the export's report; the files are listed once it is done
  }
  const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
  // A line that is no event is kept as the message, the latest replacing the one before; if the
  // export fails, List gives it as the reason.
  if (!event.is_object() || !event.contains("event")) {
    job.message = line;
    return;
  }
  const std::string task = event.value("task", "");
  if (task.rfind("channel ", 0) != 0) {
    return;
  }
  const double total = event.value("total", 0.0);
  const double part = total > 0 ? std::min(event.value("done", 0.0) / total, 1.0) : 0;
  if (event.value("event", "") == "done") {
    ++job.channels_done;
  }
  // A channel that finishes with this event is already in channels_done, so its part is left out.
  // With two channels, one done and the other half way, this gives (1 + 0.5) / 2 = 0.75. The cap
  // at 0.99 leaves 1.0 to Follow, which sets it once the child has ended well.
  const double finished = job.channels_done + (event.value("event", "") == "done" ? 0 : part);
  job.progress = std::min(finished / job.channels, 0.99);
}

void ExportJobs::Follow(std::shared_ptr<ExportJob> job) {
  job->child->ReadLines([this, &job](const std::string& line, bool from_stderr) {
    const std::lock_guard<std::mutex> hold(lock_);
    TakeLine(*job, line, from_stderr);
  });
  const bool ok = job->child->Wait().ok();
  // Held to the end, so List never shows the state "done" without its files.
  const std::lock_guard<std::mutex> hold(lock_);
  job->state = ok ? "done" : "failed";
  job->progress = ok ? 1.0 : job->progress;
  if (ok) {
    job->message.clear();
    for (const auto& entry : std::filesystem::directory_iterator(export_dir_)) {
      if (IsOutputOf(entry.path(), job->base) && entry.path().extension() != ".json") {
        job->files.push_back(entry.path().string());
      }
    }
    std::sort(job->files.begin(), job->files.end());
    for (const std::string& file : job->files) {
      std::error_code error;
      // With an error code, a file that has vanished gets size 0; an exception here would leave
      // the thread and end the program.
      const uintmax_t size = std::filesystem::file_size(file, error);
      job->outputs.push_back({std::filesystem::path(file).filename().string(), error ? 0 : size});
    }
  } else if (job->message.empty()) {
    job->message = "the export stopped";
  }
}

}  // namespace quodex::cli::view
