#pragma once
// The texture definer's two entry points as the drawing trees call them. The
// display registers the definer that serves them; tests can record the
// requests instead.
#include <vector>

struct GCTexture;

struct TextureDefinitionRequest {
  void* display;
  GCTexture* record;
  int slot;
  bool queued;  // QueueTextureDefinition, else DefineTexture
};

// Queues the record for the slot; false when refused.
bool QueueTextureDefinition(void* display, GCTexture* record, int slot);
// Defines the slot now.
void DefineTexture(void* display, GCTexture* record, int slot);

// The definer behind the two entry points (set once by the displays).
void SetTextureDefinitionHandlers(bool (*queue)(void*, GCTexture*, int), void (*define)(void*, GCTexture*, int));

// Tests: while on, requests are recorded (queueing answers true) and not
// handed to the definer.
void SetTextureDefinitionRecordingForTests(bool on);
// The requests recorded so far (and forgets them).
std::vector<TextureDefinitionRequest> TakeTextureDefinitionRequests();
