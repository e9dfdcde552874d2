#include "request/run_probe.h"

#include "platform/platform.h"
#include "request/parse_request.h"
#include "request/target_path.h"
#include "result/result_file.h"

namespace tamblewick {
namespace {

struct ProbeRow {
  char mode;
  VersionProbe probe;
};

constexpr ProbeRow kProbeTable[] = {
    {'D', ReadFileVersion},
    {'T', ReadTypeLibVersion},
};

// A probe that faults in the platform's own code still leaves an answer.
bool WriteNoVersion() { return WriteResultFile(ProbeOutcome::NoVersion()); }

ProbeOutcome Settle(const ProbeRequest& request) {
  const std::optional<std::string> resolved =
      ResolveTargetPath(request.target_path);
  if (!resolved || !TargetExists(*resolved)) return ProbeOutcome::FileNotFound();
  const VersionProbe probe = ProbeFor(request.mode);
  if (probe == nullptr) return ProbeOutcome::NoVersion();
  const std::optional<VersionPair> version =
      CallProbeGuarded(probe, *resolved, WriteNoVersion);
  return version ? ProbeOutcome::Version(*version) : ProbeOutcome::NoVersion();
}

}  // namespace

VersionProbe ProbeFor(char mode) {
  for (const ProbeRow& row : kProbeTable) {
    if (row.mode == mode) return row.probe;
  }
  return nullptr;
}

int RunProbe(std::string_view argument_text) {
  const std::optional<ProbeRequest> request = ParseRequest(argument_text);
  // 1 tells the caller that the file holds no answer of this run.
  return WriteResultFile(request ? Settle(*request) : ProbeOutcome::FileNotFound()) ? 0 : 1;
}

}  // namespace tamblewick
