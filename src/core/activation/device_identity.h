#pragma once

#include <QString>

namespace talvo {

// The device's permanent identity: a version 4 UUID made on first start, kept in the settings
// under "uuIdRandomGenerate" and copied to the identity file "keepme.xml" (Paths::identityFile()).
// Nothing reads the file back; it outlives a settings store that is lost.
class DeviceIdentity {
  public:
    DeviceIdentity() = delete;

    // The stored identity, "" when none.
    static QString stored();

    // Makes a new identity: saves it under "uuIdRandomGenerate", then writes the identity file
    // (a failed file write is logged; the identity stays). Returns the identity.
    static QString generateUuId();

    // The stored identity, or a new one when none is stored.
    static QString ensure();

    // Makes the identity folder with its parents when missing and gives its path ("" when it
    // cannot be made).
    static QString createFolderInPublicDir();

    // Replaces the identity file with `<root>` holding one `<child>` with the identity, pretty
    // printed, without an XML declaration. The file is replaced atomically. Returns success.
    static bool writeIdentityFile(const QString& identity);
};

}  // namespace talvo
