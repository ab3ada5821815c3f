// SPDX-License-Identifier: MIT
// xmp_load: the libxmp peer of the benchmark. Loads one module with xmp_load_module and releases
// it; the caller does the timing. With --info it also prints what libxmp found, so the benchmark
// can confirm that a generated module is read as intended.
#include <xmp.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool info = argc == 3 && std::strcmp(argv[1], "--info") == 0;
    if (argc != 2 && !info) {
        std::fprintf(stderr, "usage: xmp_load [--info] MODULE.xm\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    xmp_context ctx = xmp_create_context();
    if (ctx == nullptr) return 1;
    int rc = xmp_load_module(ctx, path);
    if (rc != 0) {
        std::fprintf(stderr, "xmp_load: %s: libxmp error %d\n", path, rc);
        xmp_free_context(ctx);
        return 1;
    }
    if (info) {
        xmp_module_info mi;
        xmp_get_module_info(ctx, &mi);
        const xmp_module* m = mi.mod;
        long long frames = 0;
        for (int s = 0; s < m->smp; ++s) frames += m->xxs[s].len;
        std::printf(
            "type=%s patterns=%d channels=%d instruments=%d samples=%d length=%d "
            "rows=%d frames=%lld\n",
            m->type, m->pat, m->chn, m->ins, m->smp, m->len, m->pat > 0 ? m->xxp[0]->rows : 0,
            frames);
    }
    xmp_release_module(ctx);
    xmp_free_context(ctx);
    return 0;
}
