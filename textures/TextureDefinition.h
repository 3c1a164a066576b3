#pragma once
// The texture definer's two entry points as the drawing trees call them.
// Until the definer thread exists they only record what they were asked.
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
// The requests recorded so far (and forgets them).
std::vector<TextureDefinitionRequest> TakeTextureDefinitionRequests();
