/*
 * Writes the JSON files the app leaves for the agent. Each writer builds an ordered_json record,
 * so keys come out in insertion order, and hands its text to write_private. write_private writes a
 * temporary file beside the target, renames it into place and gives it owner-only permissions.
 */
#include "testing/app_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testkit {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

// The directory is created if needed and limited to its owner. Writing a sibling and then renaming
// it means the target holds either the old text or the complete new text, since both names share
// one directory.
void write_private(const fs::path& config_dir, const char* name, const std::string& text) {
  fs::create_directories(config_dir);
  ::chmod(config_dir.c_str(), 0700);
  const fs::path target = config_dir / name;
  const fs::path temporary = config_dir / (std::string(name) + ".app-tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, target);
  ::chmod(target.c_str(), 0600);
}

}  // namespace

void write_app_agent_json(const fs::path& config_dir, const std::string& cloud_base, const std::string& token) {
  Ordered record = Ordered::object();
  record["cloudBase"] = cloud_base;
  record["token"] = token;
  // Only agent.json is indented, two spaces per level; the other files are compact.
  write_private(config_dir, "agent.json", record.dump(2));
}

void write_conversation_sync(const fs::path& config_dir, const ConversationSync& settings) {
  Ordered record = Ordered::object();
  record["locationId"] = settings.location_id;
  record["mode"] = settings.mode;
  record["since"] = settings.since;
  // An unset optional leaves the key out rather than writing null.
  if (settings.create_contacts_since) record["createContactsSince"] = *settings.create_contacts_since;
  write_private(config_dir, "conversation-sync.json", record.dump());
}

void write_messages_setup(const fs::path& config_dir, const MessagesSetup& setup) {
  Ordered status = Ordered::object();
  if (setup.signed_in) status["signedIn"] = *setup.signed_in;
  if (setup.icloud_on) status["iCloudOn"] = *setup.icloud_on;
  if (setup.sms_on_mac) status["smsOnMac"] = *setup.sms_on_mac;
  // reachedAt is always written, as an empty array when there is nothing in it.
  status["reachedAt"] = setup.reached_at;
  Ordered record = Ordered::object();
  record["checkedAt"] = setup.checked_at;
  record["setup"] = status;
  if (setup.sending_identity) {
    record["sendingIdentity"] = Ordered{{"address", setup.sending_identity->address},
                                        {"source", setup.sending_identity->source},
                                        {"checkedAt", setup.sending_identity->checked_at}};
  }
  write_private(config_dir, "messages-setup.json", record.dump());
}

void write_support_context(const fs::path& config_dir, const std::string& build, const std::string& os_version) {
  Ordered record = Ordered::object();
  record["build"] = build;
  record["osVersion"] = os_version;
  write_private(config_dir, "support-context.json", record.dump());
}

}  // namespace testkit
