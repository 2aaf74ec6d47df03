/* Links against libkelvane and calls it directly. */
#include <kelvane.h>
#include <stdio.h>
#include <string.h>

/* The header's integer version and the names of kv_run's statuses. */
#if !defined(KV_VERSION_NUMBER) || KV_VERSION_NUMBER != KV_VERSION_MAJOR * 10000 + KV_VERSION_MINOR * 100 + KV_VERSION_PATCH
#error "KV_VERSION_NUMBER does not match the three parts"
#endif
#if KV_STATUS_PASSED_WITH_WARNINGS != 3 || KV_STATUS_INCOMPLETE != 4
#error "kv_run's statuses"
#endif

int main(void) {
    char *json = NULL;
    const int32_t status = kv_call(0, "{\"op\":\"overview\"}", &json);
    const int ok = strcmp(kv_version(), "1.0.0") == 0 && strcmp(KV_VERSION, kv_version()) == 0 && status == KV_STATUS_NO_HANDLE && json != NULL &&
                   strstr(json, "PST-U002") != NULL;
    kv_free(json);
    if (!ok) {
        fprintf(stderr, "consumer: unexpected answer from libkelvane\n");
        return 1;
    }
    return 0;
}
