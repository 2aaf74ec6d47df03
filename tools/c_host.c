/*
 * c_host LIBRARY [open:FILE | refuse:FILE]...
 *
 * A plain-C host of libkelvane: it loads the library with dlopen, opens each
 * file (open: must open, refuse: must be refused with status 1), asks for the
 * overview, pages through every folder and the top folder, searches (every
 * message of the folders shown, the top folder's too), shows a message and
 * fetches each of its attachments, inspects the file through kv_run, tries
 * the error paths (paths holding a NUL among them),
 * closes, and frees every text and buffer it received. It exits 0 when every
 * answer was as expected, 1 otherwise. A file that does not exist is skipped,
 * unless the environment variable CI is set. Run under AddressSanitizer or
 * valgrind it proves that the library hands out and takes back memory as its
 * header says.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kelvane.h"

static kv_open_fn p_open;
static kv_call_fn p_call;
static kv_attachment_fn p_attachment;
static kv_run_fn p_run;
static kv_close_fn p_close;
static kv_free_fn p_free;
static kv_free_bytes_fn p_free_bytes;
static kv_version_fn p_version;

static int failures;

static void fail(const char *what, const char *detail) {
    fprintf(stderr, "c_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    ++failures;
}

static int in_ci(void) {
    const char *ci = getenv("CI");
    return ci != NULL && ci[0] != '\0';
}

/* The number after `"key":` at or after `from`, or -1 (null, or absent). */
static long long number_after(const char *from, const char *key) {
    char pattern[64];
    const char *at;
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    at = strstr(from, pattern);
    if (at == NULL) return -1;
    at += strlen(pattern);
    if (*at < '0' || *at > '9') return -1;
    return strtoll(at, NULL, 10);
}

static size_t count_of(const char *text, const char *needle) {
    size_t n = 0;
    const size_t len = strlen(needle);
    for (const char *at = strstr(text, needle); at != NULL; at = strstr(at + len, needle)) ++n;
    return n;
}

/* One viewer request; the status must be `expected` (or -1: any). The text
 * is returned for the caller to free, or freed here when `keep` is 0. */
static char *call(uint64_t handle, const char *request, int32_t expected, int keep) {
    char *json = NULL;
    const int32_t status = p_call(handle, request, &json);
    if (json == NULL) fail("no text for request", request);
    if (expected >= 0 && status != expected) {
        char detail[512];
        snprintf(detail, sizeof detail, "%s gave status %d: %s", request, (int)status, json ? json : "(null)");
        fail("unexpected status", detail);
    }
    if (keep) return json;
    p_free(json);
    return NULL;
}

/* Every folder of the overview, the top folder included, paged through three
 * rows at a time; returns one message NID seen (0 when there is none), and
 * the sum of the counts of the folders that are not search folders. */
static long long page_every_folder(uint64_t handle, const char *overview, long long *searchable) {
    long long message = 0;
    *searchable = 0;
    for (const char *at = strstr(overview, "{\"nid\":"); at != NULL; at = strstr(at + 1, "{\"nid\":")) {
        const long long folder = number_after(at, "nid");
        const long long count = number_after(at, "count");
        const int search = strncmp(strstr(at, "\"search\":") + 9, "true", 4) == 0;
        long long offset = 0, seen = 0, total = 0;
        char request[256];
        do {
            char *page;
            snprintf(request, sizeof request, "{\"op\":\"page\",\"folder\":%lld,\"offset\":%lld,\"limit\":3}", folder,
                     offset);
            page = call(handle, request, KV_STATUS_OK, 1);
            if (page == NULL) return message;
            total = number_after(page, "total");
            if (message == 0 && strstr(page, "\"items\":[{\"nid\":") != NULL)
                message = number_after(strstr(page, "\"items\":"), "nid");
            seen += (long long)count_of(page, "\"damaged\":");
            p_free(page);
            offset += 3;
        } while (offset < total);
        if (total != (search ? 0 : count) || seen != total) fail("page totals disagree with the overview", request);
        if (!search) *searchable += count;
        snprintf(request, sizeof request, "{\"op\":\"page\",\"folder\":%lld,\"query\":\" \\u00c4zzz-no-such \"}",
                 folder);
        call(handle, request, KV_STATUS_OK, 0);
    }
    return message;
}

static void attachment_calls(uint64_t handle, long long message) {
    char *json = NULL;
    uint8_t *bytes = (uint8_t *)1;
    size_t len = 99;
    int32_t status = p_attachment(handle, (uint32_t)message, 0, &json, &bytes, &len);
    if (json == NULL) fail("kv_attachment gave no text", NULL);
    if (status == KV_STATUS_OK) {
        if (bytes == NULL) fail("kv_attachment gave NULL bytes on success", NULL);
        p_free_bytes(bytes, len);
    } else if (bytes != NULL || len != 0) {
        fail("kv_attachment failure left bytes", json);
    }
    p_free(json);
    /* The length alone, and nothing at all. */
    status = p_attachment(handle, (uint32_t)message, 0, NULL, NULL, &len);
    status = p_attachment(handle, (uint32_t)message, 1, NULL, NULL, NULL);
    (void)status;
    /* A folder's NID is no message. */
    json = NULL;
    status = p_attachment(handle, 0x122, 0, &json, &bytes, &len);
    if (status != KV_STATUS_FAILED || bytes != NULL || len != 0 || json == NULL) fail("attachment of a folder NID", json);
    p_free(json);
}

/* The op "message" on `message`: when it answers (it must when `must_show`
 * is set), every entry of its attachment list is fetched and has the size
 * the list gives, and the index after the last one is refused. */
static void message_calls(uint64_t handle, long long message, int must_show) {
    char request[128];
    char *view;
    const char *at;
    uint32_t index = 0;
    snprintf(request, sizeof request, "{\"op\":\"message\",\"nid\":%lld}", message);
    view = call(handle, request, must_show ? KV_STATUS_OK : -1, 1);
    if (view == NULL) return;
    if (strncmp(view, "{\"nid\":", 7) != 0) {
        p_free(view);
        return;
    }
    at = strstr(view, "\"attachments\":[");
    if (at == NULL) fail("message without an attachment list", view);
    for (at = at ? strstr(at, "{\"index\":") : NULL; at != NULL; at = strstr(at + 1, "{\"index\":"), ++index) {
        char *name = NULL;
        uint8_t *bytes = NULL;
        size_t len = 0;
        const long long size = number_after(at, "size");
        const int32_t status = p_attachment(handle, (uint32_t)message, index, &name, &bytes, &len);
        if (status != KV_STATUS_OK || name == NULL || name[0] != '"' || bytes == NULL || (long long)len != size)
            fail("attachment of the list", name);
        p_free_bytes(bytes, len);
        p_free(name);
    }
    p_free(view);
    {
        char *json = NULL;
        uint8_t *bytes = (uint8_t *)1;
        size_t len = 99;
        const int32_t status = p_attachment(handle, (uint32_t)message, index, &json, &bytes, &len);
        if (status != KV_STATUS_FAILED || bytes != NULL || len != 0 || json == NULL ||
            strstr(json, "PST-V004") == NULL)
            fail("attachment past the list", json);
        p_free(json);
    }
}

/* kv_run on `path`: "inspect" passes (with warnings, perhaps) and reports
 * the top folder; an export whose output path holds a NUL, and an inspection
 * of the path with a NUL and more after it, are refused before any work, and
 * nothing appears at the output's name cut at the NUL. */
static void inspect_and_refuse(const char *path) {
    char request[4096], dir[1024], cut[1100];
    const char *tmp = getenv("TMPDIR");
    char *json = NULL;
    int32_t status;
    if (strlen(path) > 2000 || strpbrk(path, "\"\\") != NULL) return;
    snprintf(dir, sizeof dir, "%s/kv-c-host-XXXXXX", tmp != NULL && tmp[0] != '\0' && strlen(tmp) < 900 ? tmp : "/tmp");
    snprintf(request, sizeof request, "{\"op\":\"inspect\",\"input\":\"%s\"}", path);
    status = p_run(request, &json);
    if ((status != KV_STATUS_OK && status != KV_STATUS_PASSED_WITH_WARNINGS) || json == NULL ||
        strstr(json, "\"top_folder\": {") == NULL)
        fail("inspect through kv_run", json);
    p_free(json);
    json = NULL;
    snprintf(request, sizeof request, "{\"op\":\"inspect\",\"input\":\"%s\\u0000junk\"}", path);
    status = p_run(request, &json);
    if (status != KV_STATUS_USAGE || json == NULL || strstr(json, "inspect: input: contains a NUL") == NULL)
        fail("an input path holding a NUL", json);
    p_free(json);
    json = NULL;
    if (mkdtemp(dir) == NULL) {
        fail("mkdtemp", NULL);
        return;
    }
    snprintf(request, sizeof request,
             "{\"op\":\"export\",\"format\":\"eml\",\"out\":\"%s/archive\\u0000.zip\",\"input\":\"%s\"}", dir, path);
    status = p_run(request, &json);
    if (status != KV_STATUS_USAGE || json == NULL || strstr(json, "export: out: contains a NUL") == NULL)
        fail("an output path holding a NUL", json);
    p_free(json);
    snprintf(cut, sizeof cut, "%s/archive", dir);
    if (access(cut, F_OK) == 0) {
        fail("a file was written at the output path cut at its NUL", cut);
        unlink(cut);
    }
    rmdir(dir);
}

static void exercise(const char *path, uint64_t *next_handle) {
    uint64_t handle = 99, second = 0;
    char *overview = NULL, *again = NULL, *found = NULL;
    const char *top;
    long long message, searchable = 0;
    int32_t status = p_open(path, &handle, &overview);
    if (status != KV_STATUS_OK || overview == NULL) {
        fail("could not open", overview ? overview : path);
        p_free(overview);
        return;
    }
    if (handle != *next_handle) fail("handles do not count up from 1", path);
    *next_handle = handle + 1;

    message = page_every_folder(handle, overview, &searchable);
    again = call(handle, "{\"op\":\"overview\"}", KV_STATUS_OK, 1);
    if (again == NULL || strcmp(again, overview) != 0) fail("overview differs from kv_open's", path);
    p_free(again);
    /* The top folder (the IPM subtree folder, with the messages filed in it)
     * comes after the tree; it is a folder "page" accepts, paged above. */
    top = strstr(overview, "],\"top_folder\":{\"nid\":");
    if (top == NULL || number_after(top, "nid") <= 0 || number_after(top, "count") < 0)
        fail("overview without its top folder", overview);

    /* A search finds every message of the folders paged. */
    found = call(handle, "{\"op\":\"search\",\"limit\":0}", KV_STATUS_OK, 1);
    if (found != NULL && number_after(found, "matched") != searchable) fail("search misses messages", found);
    p_free(found);
    inspect_and_refuse(path);

    call(handle, "{\"op\":\"search\"}", KV_STATUS_OK, 0);
    call(handle, "{\"op\":\"search\",\"query\":\" E \",\"limit\":1000,\"offset\":5}", KV_STATUS_OK, 0);
    call(handle, "{\"op\":\"search\",\"limit\":0}", KV_STATUS_OK, 0);
    call(handle, "{\"op\":\"page\"}", KV_STATUS_USAGE, 0);
    call(handle, "{\"op\":\"page\",\"folder\":4294967296}", KV_STATUS_USAGE, 0);
    call(handle, "{\"op\":\"page\",\"folder\":290}", KV_STATUS_FAILED, 0);
    call(handle, "{\"op\":\"Overview\"}", KV_STATUS_USAGE, 0);
    call(handle, "[1,2,3]", KV_STATUS_USAGE, 0);
    call(handle, "{\"op\":\"overview\"} x", KV_STATUS_USAGE, 0);
    call(handle, "", KV_STATUS_USAGE, 0);
    if (message != 0) {
        message_calls(handle, message, 1);
        attachment_calls(handle, message);
    }
    /* The first message of a store, wherever it is filed (in no folder the
     * overview shows, perhaps, or absent). */
    message_calls(handle, 0x200024, 0);
    call(handle, "{\"op\":\"message\"}", KV_STATUS_USAGE, 0);
    call(handle, "{\"op\":\"message\",\"nid\":290}", KV_STATUS_FAILED, 0);
    status = p_call(handle, NULL, NULL);
    if (status != KV_STATUS_USAGE) fail("NULL request", path);

    /* A second handle on the same file is independent of the first. */
    status = p_open(path, &second, NULL);
    if (status != KV_STATUS_OK || second != *next_handle) fail("second open", path);
    *next_handle = second + 1;
    p_close(handle);
    call(handle, "{\"op\":\"overview\"}", KV_STATUS_NO_HANDLE, 0);
    again = call(second, "{\"op\":\"overview\"}", KV_STATUS_OK, 1);
    if (again == NULL || strcmp(again, overview) != 0) fail("second handle's overview", path);
    p_free(again);
    p_close(second);
    p_close(second);
    p_free(overview);
}

static void refused(const char *path) {
    uint64_t handle = 99;
    char *json = NULL;
    const int32_t status = p_open(path, &handle, &json);
    if (status != KV_STATUS_FAILED || handle != 0 || json == NULL || strncmp(json, "{\"error\":{\"code\":\"PST-", 22) != 0)
        fail("not refused as expected", path);
    p_free(json);
}

static void boundary_calls(void) {
    char *json = NULL;
    uint64_t handle = 99;
    uint8_t *bytes = (uint8_t *)1;
    size_t len = 99;
    if (p_version() != p_version() || strcmp(p_version(), KV_VERSION) != 0) fail("kv_version", p_version());
    if (p_open(NULL, &handle, &json) != KV_STATUS_USAGE || handle != 0) fail("kv_open(NULL)", json);
    p_free(json);
    json = NULL;
    if (p_open("\xff\xfe", &handle, &json) != KV_STATUS_USAGE) fail("kv_open of a path that is not UTF-8", json);
    p_free(json);
    json = NULL;
    if (p_attachment(12345, 1, 0, &json, &bytes, &len) != KV_STATUS_NO_HANDLE || bytes != NULL || len != 0)
        fail("kv_attachment on no handle", json);
    p_free(json);
    json = NULL;
    if (p_run(NULL, &json) != KV_STATUS_USAGE) fail("kv_run(NULL)", json);
    p_free(json);
    json = NULL;
    if (p_run("{\"op\":\"nothing\"}", &json) != KV_STATUS_USAGE) fail("kv_run of no command", json);
    p_free(json);
    p_close(0);
    p_close(987654321);
    p_free(NULL);
    p_free_bytes(NULL, 5);
}

static void *symbol(void *library, const char *name) {
    void *p = dlsym(library, name);
    if (p == NULL) fail("missing symbol", name);
    return p;
}

int main(int argc, char **argv) {
    void *library;
    uint64_t next_handle = 1;
    if (argc < 2) {
        fprintf(stderr, "usage: c_host LIBRARY [open:FILE | refuse:FILE]...\n");
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    *(void **)&p_open = symbol(library, "kv_open");
    *(void **)&p_call = symbol(library, "kv_call");
    *(void **)&p_attachment = symbol(library, "kv_attachment");
    *(void **)&p_run = symbol(library, "kv_run");
    *(void **)&p_close = symbol(library, "kv_close");
    *(void **)&p_free = symbol(library, "kv_free");
    *(void **)&p_free_bytes = symbol(library, "kv_free_bytes");
    *(void **)&p_version = symbol(library, "kv_version");
    if (failures == 0) {
        for (int i = 2; i < argc; ++i) {
            const char *arg = argv[i];
            const int must_open = strncmp(arg, "open:", 5) == 0;
            const char *path = strchr(arg, ':') ? strchr(arg, ':') + 1 : arg;
            if (access(path, F_OK) != 0) {
                if (in_ci()) fail("missing file", path);
                else printf("c_host: %s: skipped (missing)\n", path);
                continue;
            }
            if (must_open) exercise(path, &next_handle);
            else refused(path);
            printf("c_host: %s: done\n", path);
        }
        boundary_calls();
    }
    dlclose(library);
    if (failures != 0) {
        fprintf(stderr, "c_host: %d failure(s)\n", failures);
        return 1;
    }
    return 0;
}
