/*
 * Kelvane: the C interface of libkelvane.
 *
 * A host opens a PST or OST file with kv_open, works on it through its handle
 * with kv_call (JSON viewer requests: {"op":"overview"}, the store's name,
 * size, wastebasket, folder tree and, as "top_folder", the top folder of the
 * tree with the messages filed in it, which "page" and "search" read like
 * any folder's; {"op":"page",
 * "folder":N,"offset":N,"limit":N,"query":"..."}; {"op":"search","limit":N,
 * "query":"..."}; {"op":"message","nid":N}, one whole message with its
 * sender, recipients, date, importance, text body, HTML body in Base64 with
 * its charset, attachment list and conversion notes) and kv_attachment (the
 * bytes of one entry of a message's attachment list), and drops it with
 * kv_close; kv_run runs one whole operation from a JSON run request. Every
 * function may be called from any thread; calls on one handle run one at a
 * time, calls on different handles at the same time.
 *
 * Untrusted content: every text the viewer returns (folder and store names,
 * subjects, sender and recipient names and addresses, bodies, attachment
 * file names, MIME types, content IDs, note messages) and every attachment's
 * bytes come from the file as stored, and may hold anything a file can: the
 * JSON escapes only what JSON needs, nothing is sanitised for display, for
 * HTML or for use as a path. A host that renders a body or writes an
 * attachment under its file name must treat both as hostile input.
 *
 * Results: each status-returning function answers with a status (below) and
 * one NUL-terminated UTF-8 JSON text through out_json: the result on success,
 * otherwise an error object {"error":{"code":"PST-...","message":"..."}}. A
 * text received through out_json belongs to the caller until it is passed,
 * once and unchanged, to kv_free; attachment bytes until kv_free_bytes with
 * the length received. The text of kv_version is static. Any out-pointer may
 * be NULL; what it would have received is then discarded.
 */
#ifndef KELVANE_H
#define KELVANE_H

#include <stddef.h>
#include <stdint.h>

/* KV_VERSION: the library's version, the text kv_version returns, with
 * KV_VERSION_MAJOR, KV_VERSION_MINOR and KV_VERSION_PATCH, and the three as
 * one integer, KV_VERSION_NUMBER (MAJOR * 10000 + MINOR * 100 + PATCH). */
#include "kelvane_version.h"

#if defined(__GNUC__) || defined(__clang__)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif

/* Status values. Once a command ran, kv_run returns its exit code:
 * KV_STATUS_OK (passed), KV_STATUS_PASSED_WITH_WARNINGS, KV_STATUS_FAILED
 * (failed) or KV_STATUS_INCOMPLETE, with the command's report. */
#define KV_STATUS_OK 0
#define KV_STATUS_FAILED 1                /* PST-E001, PST-V001 .. PST-V005; kv_run: failed */
#define KV_STATUS_USAGE 2                 /* PST-U001 */
#define KV_STATUS_PASSED_WITH_WARNINGS 3  /* kv_run only */
#define KV_STATUS_INCOMPLETE 4            /* kv_run only: a writing operation left unfinished */
#define KV_STATUS_NO_HANDLE 6             /* PST-U002 */
#define KV_STATUS_INTERNAL 9              /* PST-E999 */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a file for the viewer: *out_handle receives the new handle (0 unless
 * the status is 0), *out_json the overview or the error object. */
KV_API int32_t kv_open(const char *path, uint64_t *out_handle, char **out_json);

/* Runs one JSON viewer request on an open file. */
KV_API int32_t kv_call(uint64_t handle, const char *request, char **out_json);

/* The bytes of attachment `index` of message `message_nid`, `index` being one
 * of the "index" values of the message's "attachments" list (a message with
 * only an RTF body lists it last, as "message.rtf"): *out_json receives the
 * file name as one JSON string, *out_bytes the bytes ("size" of them; not
 * NULL on status 0, also for an empty attachment) and *out_len their number;
 * on any other status NULL and 0. An index past the list is PST-V004. */
KV_API int32_t kv_attachment(uint64_t handle, uint32_t message_nid, uint32_t index, char **out_json,
                             uint8_t **out_bytes, size_t *out_len);

/* Runs one command from a JSON run request. */
KV_API int32_t kv_run(const char *request, char **out_json);

/* Drops a handle; an unknown or closed handle is ignored. A request running
 * on the handle finishes normally; the file is closed after it. */
KV_API void kv_close(uint64_t handle);

/* Releases a text received through out_json; NULL is ignored. */
KV_API void kv_free(char *text);

/* Releases bytes received through out_bytes, with the length received through
 * out_len; nothing happens when bytes is NULL or len is 0. */
KV_API void kv_free_bytes(uint8_t *bytes, size_t len);

/* The library's version, KV_VERSION: a static text, never freed. */
KV_API const char *kv_version(void);

/* The same functions as pointer types, for hosts that load the library with
 * dlopen and look them up with dlsym. */
typedef int32_t (*kv_open_fn)(const char *path, uint64_t *out_handle, char **out_json);
typedef int32_t (*kv_call_fn)(uint64_t handle, const char *request, char **out_json);
typedef int32_t (*kv_attachment_fn)(uint64_t handle, uint32_t message_nid, uint32_t index, char **out_json,
                                    uint8_t **out_bytes, size_t *out_len);
typedef int32_t (*kv_run_fn)(const char *request, char **out_json);
typedef void (*kv_close_fn)(uint64_t handle);
typedef void (*kv_free_fn)(char *text);
typedef void (*kv_free_bytes_fn)(uint8_t *bytes, size_t len);
typedef const char *(*kv_version_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_H */
