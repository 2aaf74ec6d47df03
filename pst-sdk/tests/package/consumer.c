/* Links against libkelvane and calls it directly. */
#include <kelvane.h>
#include <stdio.h>
#include <string.h>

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
