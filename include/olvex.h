/* olvex core: one JSON request in, one JSON reply out. */
#ifndef OLVEX_H
#define OLVEX_H

#if defined(__GNUC__)
#define OLVEX_EXPORT __attribute__((visibility("default")))
#else
#define OLVEX_EXPORT
#endif

#ifdef __cplusplus
#define OLVEX_NOEXCEPT noexcept
extern "C" {
#else
#define OLVEX_NOEXCEPT
#endif

/* Runs one request (a NUL-terminated UTF-8 JSON text, or NULL) and returns a newly allocated
 * NUL-terminated UTF-8 JSON reply, {"ok": ...} or {"error": {...}}. The caller releases it with
 * olvex_free. The call blocks until the reply is ready; never call it from a core thread.
 * A request longer than 1048576 bytes (1 MiB, room for a private key and its envelope) is refused
 * without being read: {"error":{"code":"internal","message":"bad request: the request is larger
 * than 1048576 bytes","trust":null}}. */
OLVEX_EXPORT char* olvex_call(const char* request) OLVEX_NOEXCEPT;

/* Releases a reply of olvex_call; NULL does nothing. */
OLVEX_EXPORT void olvex_free(char* reply) OLVEX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
