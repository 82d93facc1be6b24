#pragma once

#include <memory>
#include <string>

#include "http/message.h"
#include "http/router.h"
#include "image.h"
#include "resource/manager.h"
#include "work/pixel_budget.h"

namespace qel {

// GET /get?path=P: the stored bytes under P's MIME type, or 404 with no body
// (503 with Retry-After when the store's peer is away). The loop form answers
// files the store holds in memory; everything else runs off the loop.
http::Handler HandleGet(std::shared_ptr<resource::Manager> store);
http::LoopHandler HandleGetOnLoop(std::shared_ptr<resource::Manager> store);

// GET /presign?path=P[&redirect=true]: the store's URL as a JSON string, or a
// 307 redirect to it; 404 with no body when the store has none (503 with
// Retry-After when it could not tell in time). The loop form answers what
// the store can presign without waiting.
http::Handler HandlePresign(std::shared_ptr<resource::Manager> store);
http::LoopHandler HandlePresignOnLoop(std::shared_ptr<resource::Manager> store);

struct SaveOptions {
  ResizeOptions resize;
  // Shared by every save that scales; none when null.
  std::shared_ptr<work::PixelBudget> budget;
};

// POST /save: binds the JSON body, decodes the base64 content, scales images
// when a height is asked for (waiting for the pixel budget, holding only the
// compressed picture, and giving up if the client goes away meanwhile) and
// hands the bytes to the store. 204 when the
// store took the file; 400 {"error":"bad request"} for a body, content, image
// or path that cannot be used; 500 {"error":"internal error"} when the store
// failed to write.
// The body is taken as it arrives, on worker threads.
http::BodySinkFactory HandleLegacySave(std::shared_ptr<resource::Manager> store,
                                       SaveOptions options = {});

}  // namespace qel
