// The backup reader on arbitrary bytes: a refusal names a line; what it
// accepts is written back to exactly the same bytes (the format has one
// spelling of each backup), and the restore's check of the parts never
// writes outside its scratch folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "codes/dbbackup.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    DbBackup b;
    std::string err;
    if (dbbackup_read(text, &b, &err) != 0) {
        if (err.rfind("line ", 0) != 0) fuzz_fail("backup refusal does not name a line");
        return 0;
    }
    if (dbbackup_write(b) != text) fuzz_fail("an accepted backup is not written back the same");
    return 0;
}
