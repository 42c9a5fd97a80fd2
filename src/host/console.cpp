#include "host/console.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <memory>
#include <vector>

#include "core/guard.h"
#include "host/command_line.h"
#include "host/host.h"
#include "host/line_reader.h"
#include "host/load_failure.h"
#include "host/output.h"

namespace orvalis {
namespace {

void listDevices(Host& host, const Output& out) {
  const auto& devices = host.db().Devices();
  out.say(std::to_string(devices.size()) + " saved devices");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    out.say("  " + std::to_string(i + 1) + "   " + devices[i].Name);
  }
}

void removeDevice(Host& host, const Output& out, const std::vector<std::string>& fields) {
  const auto& devices = host.db().Devices();
  const std::int64_t number = fields.size() == 2 ? parseInteger(fields[1]).value_or(0) : 0;
  if (number < 1 || number > static_cast<std::int64_t>(devices.size())) {
    out.say("Enter devices to see each number.");
    return;
  }
  std::vector<Device> remaining;
  remaining.reserve(devices.size() - 1);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (static_cast<std::int64_t>(i) + 1 != number) remaining.push_back(devices[i]);
  }
  if (!host.db().write(remaining)) {
    out.say("Could not save. Device still paired.");
    return;
  }
  host.resetListeners();
  out.say("Device removed. Existing sessions closed.");
}

// Runs one command with the host locked; false when the console should end.
bool runCommand(Host& host, const Output& out, const std::vector<std::string>& fields) {
  auto lock = host.lock();
  const std::string& command = fields.front();
  if (command == "pair") {
    host.pair();
  } else if (command == "devices") {
    listDevices(host, out);
  } else if (command == "remove") {
    removeDevice(host, out, fields);
  } else if (command == "stop") {
    host.setPaused(true);
    host.resetListeners();
    out.say("Sharing paused. Enter resume to allow reconnection.");
  } else if (command == "resume") {
    if (host.paused()) {
      host.setPaused(false);
      host.resetListeners();
      out.say("Sharing resumed.");
    }
  } else if (command == "quit" || command == "exit") {
    return false;
  } else {
    out.say("pair | devices | remove NUMBER | stop | resume | quit");
  }
  return true;
}

void serve(const HostServices& services, const std::shared_ptr<const Output>& out, const ConsoleInput& input,
           std::shared_ptr<Store> db, const std::shared_ptr<Desktop>& desktop, TaskGroup tasks) {
  auto host = Host::create(std::move(db), services.hostName(), desktop, out, services, std::move(tasks));
  bool noDevices = false;
  {
    auto lock = host->lock();
    host->resetListeners();
    noDevices = host->db().Devices().empty();
  }
  out->say("pair   \u2022   devices   \u2022   remove NUMBER   \u2022   stop   \u2022   resume   \u2022   quit");
  if (noDevices) out->say("Enter pair to create a one-time phrase.");

  while (auto line = input.nextLine()) {
    const auto fields = commandFields(*line);
    if (fields.empty()) continue;
    if (!runCommand(*host, *out, fields)) break;
  }
  host->shutdown();
}

}  // namespace

#ifndef _WIN32
int runConsole(std::span<const std::string> args, int input, int output, const HostServices& services,
               TaskGroup tasks, int stop) {
  LineReader reader(input, stop);
  const ConsoleInput lines{.isTerminal =
                               [input] {
                                 struct stat info{};
                                 return ::fstat(input, &info) == 0 && S_ISCHR(info.st_mode);
                               },
                           .nextLine = [&reader] { return reader.next(); },
                           .stop = stop};
  return runConsole(args, lines, output, services, std::move(tasks));
}
#endif

int runConsole(std::span<const std::string> args, const ConsoleInput& input, int output,
               const HostServices& services, TaskGroup tasks) {
  const auto out = std::make_shared<const Output>(output);
  if (args.size() == 1 && args[0] == "--version") {
    out->say("Orvalis Host 89");
    return 0;
  }
  out->say(
      "Orvalis Host  \u2022  89\n"
      "Keep this window open to allow paired devices to connect. Quit to end access.");
  if (!args.empty() && args[0] == "--check") {
    out->say(services.checkDesktop() ? "Windows desktop APIs available. Open Orvalis in the signed-in desktop."
                                     : "Windows desktop APIs unavailable");
    if (services.describeDesktop) out->say(services.describeDesktop());
    return 0;
  }
  if (!input.isTerminal()) {
    out->say("Open in an interactive terminal.");
    return 0;
  }

  auto store = services.loadStore();
  if (!store) {
    if (const auto hint = loadFailureHint(store.error()); !hint.empty()) out->say(hint);
    out->say("Could not open saved devices. Check user account and file permissions. Press Enter to close.");
    input.nextLine();
    return 0;
  }
  if (services.makeDpiAware) services.makeDpiAware();

  const std::shared_ptr<Desktop> desktop = services.makeDesktop();
  ScopeExit closeDesktop([&] { services.closeDesktop(*desktop); });
  if (services.prepareDesktop &&
      !services.prepareDesktop([&out](std::string_view line) { out->say(line); }, input.stop))
    return 0;
  if (services.warmUp) tasks.spawn(services.warmUp);
  serve(services, out, input, std::make_shared<Store>(std::move(*store)), desktop, std::move(tasks));
  return 0;
}

}  // namespace orvalis
