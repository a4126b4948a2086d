// Delivery of one Messages message to the cloud's conversation sync.
#include <string>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/media/media.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"

namespace media {

using tidewick::Error;
using tidewick::Json;

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

Json upload_metadata(const messages::Message& message, const std::string& routing, const Attachment& staged,
                     std::size_t index, std::size_t count) {
  Json metadata = Json::object();
  metadata["count"] = count;
  metadata["direction"] = message.direction;
  metadata["filename"] = staged.filename;
  metadata["from"] = message.handle;
  metadata["guid"] = message.guid;
  metadata["index"] = index;
  metadata["mime"] = staged.mime;
  metadata["routing"] = routing;
  return metadata;
}

Json message_body(const messages::Message& message, const std::string& routing, const std::string& body,
                  std::size_t count) {
  Json out = Json::object();
  out["at"] = message.at;
  out["attachmentCount"] = count;
  out["body"] = body;
  out["direction"] = message.direction;
  out["from"] = message.handle;
  out["guid"] = message.guid;
  out["routing"] = routing;
  out["service"] = message.service;
  out["stagedAttachmentCount"] = count;
  return out;
}

}  // namespace

std::string body_label(const std::vector<Attachment>& staged) {
  for (const char* prefix : {"video/", "audio/"}) {
    for (const Attachment& attachment : staged) {
      if (starts_with(attachment.mime, prefix)) return prefix[0] == 'v' ? "Video" : "Voice message";
    }
  }
  return staged.empty() ? "" : "Photo";
}

void deliver(api::Api& client, messages::Messages& reader, const messages::Message& message,
             const std::string& routing) {
  // The staged list owns the converted files: they go when it does, whatever the outcome.
  const std::vector<Attachment> staged = attachments(reader, message.guid);
  for (std::size_t index = 0; index < staged.size(); ++index) {
    const std::string bytes = tidewick::read_file(staged[index].path);
    client.file("/v1/devices/conversation-sync/file", bytes, "X-Tidewick-File",
                upload_metadata(message, routing, staged[index], index, staged.size()));
  }

  std::string body = message.text.empty() ? body_label(staged) : message.text;
  if (std::optional<std::string> spoken = transcription::transcribe(staged)) body = std::move(*spoken);

  const Json reply =
      client.json("POST", "/v1/devices/conversation-sync", message_body(message, routing, body, staged.size()));
  if (const auto it = reply.find("skipped"); it != reply.end() && it->is_string()) {
    const std::string& reason = it->get_ref<const std::string&>();
    if (reason != "dup" && reason != "empty") throw Error("Conversation sync was rejected");
  }
}

}  // namespace media
