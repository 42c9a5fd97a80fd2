/* The C face of the Go peer connection (shim.go), built into a static archive
   with `go build -buildmode=c-archive`. A peer is a handle; the stack reports
   what happens through one event function, called on its own threads, never
   after orv_peer_close has returned. Strings and buffers the calls hand out
   are malloc'ed and freed by the caller with free(). */
#ifndef ORVALIS_PEER_SHIM_H
#define ORVALIS_PEER_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum orv_peer_event {
  ORV_PEER_OPENED = 1,
  ORV_PEER_CHANNEL_CLOSED = 2,
  ORV_PEER_CHANNEL_ERROR = 3,
  ORV_PEER_BINARY = 4,
  ORV_PEER_TEXT = 5,
  ORV_PEER_CANDIDATE = 6,
  ORV_PEER_GATHERED = 7,
  /* The connection failed or closed. */
  ORV_PEER_ENDED = 8
};

enum orv_peer_sdp_type { ORV_SDP_OFFER = 1, ORV_SDP_PRANSWER = 2, ORV_SDP_ANSWER = 3, ORV_SDP_ROLLBACK = 4 };

/* What a send came to. */
enum orv_peer_send_result { ORV_SEND_QUEUED = 0, ORV_SEND_REFUSED = 1, ORV_SEND_CLOSED = 2 };

typedef void (*orv_peer_event_fn)(uintptr_t context, int event, const void* data, size_t size);

/* A handle, or 0 with *error set. */
uintptr_t orv_peer_create(char* stun, orv_peer_event_fn fn, uintptr_t context, char** error);
/* The calls that may fail return 0 on success, else 1 with *error set. */
int orv_peer_create_channel(uintptr_t handle, char** error);
int orv_peer_create_description(uintptr_t handle, int offer, char** sdp, char** error);
int orv_peer_set_description(uintptr_t handle, int local, int type, char* sdp, char** error);
char* orv_peer_local_description(uintptr_t handle, int* type);
/* The channel's ready state: 0 none, 1 connecting, 2 open, 3 closing, 4 closed. */
int orv_peer_channel_state(uintptr_t handle);
int orv_peer_send(uintptr_t handle, void* data, size_t size);
void* orv_peer_remote_certificate(uintptr_t handle, size_t* size);
void orv_peer_close_channel(uintptr_t handle);
void orv_peer_close(uintptr_t handle, int notify);

#ifdef __cplusplus
}
#endif

#endif
