// Verification of update packages against the publisher key, with keys made by openssl at test
// time.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <string>

#include "core/update/package_signature.h"

namespace talvo::test {
namespace {

// Keys, a package and its signatures, made once for the program.
class Material {
  public:
    // The function-local static is built on the first call and shared by later ones, so the slow
    // openssl runs happen once. If the constructor throws, the static stays unbuilt and the next
    // call tries again.
    static const Material& get() {
        static const Material material;
        return material;
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // A file that cannot be opened reads as an empty array, so the caller cannot tell it from an
    // empty file.
    QByteArray read(const QString& name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

  private:
    // Order matters: the package must be written before it is signed, and each private key made
    // before its public half is taken or a signature made with it.
    Material() {
        // 3145728 + 17 + 4 = 3145749 bytes, not a whole number of megabytes, so a reader working
        // in blocks of a power of two has to handle a partial last block.
        write("package.bin", QByteArray(3 * 1024 * 1024 + 17, 'x') + "tail");
        QByteArray tampered = read("package.bin");
        // One byte in the middle changes and the length stays the same, so only a check of the
        // content can tell the two packages apart.
        tampered[1000] = 'y';
        write("tampered.bin", tampered);
        openssl({"genpkey", "-algorithm", "ed25519", "-out", path("ed.key")});
        openssl({"pkey", "-in", path("ed.key"), "-pubout", "-out", path("ed.pub")});
        openssl({"genpkey", "-algorithm", "ed25519", "-out", path("other.key")});
        openssl({"pkey", "-in", path("other.key"), "-pubout", "-out", path("other.pub")});
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                 path("rsa.key")});
        openssl({"pkey", "-in", path("rsa.key"), "-pubout", "-out", path("rsa.pub")});
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 path("ec.key")});
        openssl({"pkey", "-in", path("ec.key"), "-pubout", "-out", path("ec.pub")});
        // Ed25519 signs the message itself, so -rawin hands pkeyutl the package as it is; the RSA
        // and EC signatures below are made over a SHA-256 digest instead.
        openssl({"pkeyutl", "-sign", "-inkey", path("ed.key"), "-rawin", "-in", path("package.bin"),
                 "-out", path("ed.sig")});
        openssl({"pkeyutl", "-sign", "-inkey", path("other.key"), "-rawin", "-in",
                 path("package.bin"), "-out", path("other.sig")});
        openssl({"dgst", "-sha256", "-sign", path("rsa.key"), "-out", path("rsa.sig"),
                 path("package.bin")});
        // A genuine signature by ec.key over the intact package, so its refusal cannot be put down
        // to a mismatched signature.
        openssl({"dgst", "-sha256", "-sign", path("ec.key"), "-out", path("ec.sig"),
                 path("package.bin")});
        write("garbage.pub",
              "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
        // Present but without content, which keeps the empty package apart from the missing one,
        // absent.bin.
        write("empty.bin", QByteArray());
    }

    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        // A short write counts as a failure too. QFile flushes and closes on return, so openssl
        // then finds the whole file.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            throw std::runtime_error("cannot write " + name.toStdString());
        }
    }

    static void openssl(const QStringList& args) {
        QProcess process;
        // Error output joins standard output, so the readAll() below carries openssl's own message
        // into the exception.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), args);
        // waitForFinished() is also false when openssl could not be started; the exit code is read
        // only once the process has ended.
        if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
            throw std::runtime_error("openssl " + args.join(' ').toStdString() +
                                     " failed: " + process.readAll().toStdString());
        }
    }

    QTemporaryDir m_dir;
};

// Holds bare file names, not paths, so listing the cases does not create the material; the test
// body resolves them.
struct Case {
    const char* name;
    const char* package;
    const char* signature;  // file name, or "" for an empty signature
    const char* key;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PackageSignatureTest : public ::testing::TestWithParam<Case> {};

TEST_P(PackageSignatureTest, AcceptsOnlyASignatureOfThisPackageByThePublisher) {
    const Material& m = Material::get();
    const Case& c = GetParam();
    const QByteArray signature =
        std::string(c.signature).empty() ? QByteArray() : m.read(c.signature);
    const PackageSignature::Outcome outcome =
        PackageSignature::verify(m.path(c.package), signature, m.path(c.key));
    EXPECT_EQ(outcome.valid, c.valid) << outcome.reason.toStdString();
    // A reason must be given exactly when the package is refused: a silent refusal fails here, and
    // so does an acceptance with a reason.
    EXPECT_EQ(outcome.reason.isEmpty(), c.valid);
}

// Most refusals differ from an accepted row in one file, which pins down the cause:
// tampered_package keeps ed.sig and ed.pub and swaps only the package. The names become test
// names, so they must be unique and free of spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageSignatureTest,
    ::testing::Values(Case{"ed25519", "package.bin", "ed.sig", "ed.pub", true},
                      Case{"rsa_sha256", "package.bin", "rsa.sig", "rsa.pub", true},
                      Case{"tampered_package", "tampered.bin", "ed.sig", "ed.pub", false},
                      Case{"tampered_rsa_package", "tampered.bin", "rsa.sig", "rsa.pub", false},
                      Case{"signed_by_another_key", "package.bin", "other.sig", "ed.pub", false},
                      Case{"rsa_signature_for_ed_key", "package.bin", "rsa.sig", "ed.pub", false},
                      Case{"ed_signature_for_rsa_key", "package.bin", "ed.sig", "rsa.pub", false},
                      Case{"empty_signature", "package.bin", "", "ed.pub", false},
                      Case{"ecdsa_key_refused", "package.bin", "ec.sig", "ec.pub", false},
                      Case{"key_not_a_key", "package.bin", "ed.sig", "garbage.pub", false},
                      Case{"key_file_missing", "package.bin", "ed.sig", "absent.pub", false},
                      Case{"package_missing", "absent.bin", "ed.sig", "ed.pub", false},
                      Case{"package_empty", "empty.bin", "ed.sig", "ed.pub", false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The whole signature is accepted first, so the refusal can only come from the missing byte.
// chopped(1) returns a shorter copy: 64 bytes become 63 for Ed25519, 256 become 255 for the
// 2048-bit RSA key.
TEST(PackageSignatureKeyTest, ATruncatedSignatureIsRefused) {
    const Material& m = Material::get();
    for (const char* name : {"ed.sig", "rsa.sig"}) {
        const QByteArray signature = m.read(name);
        const QString key = m.path(QString(name).startsWith("ed") ? "ed.pub" : "rsa.pub");
        EXPECT_TRUE(PackageSignature::verify(m.path("package.bin"), signature, key).valid) << name;
        EXPECT_FALSE(
            PackageSignature::verify(m.path("package.bin"), signature.chopped(1), key).valid)
            << name;
    }
}

// Package and signature are the pair accepted with ed.pub, leaving the empty key path as the only
// cause. The reason is compared word for word, so rewording it in verify() breaks this test.
TEST(PackageSignatureKeyTest, NoConfiguredKeyMeansNoPackageIsValid) {
    const Material& m = Material::get();
    const auto outcome = PackageSignature::verify(m.path("package.bin"), m.read("ed.sig"), "");
    EXPECT_FALSE(outcome.valid);
    EXPECT_EQ(outcome.reason, "no publisher key is configured");
}

}  // namespace
}  // namespace talvo::test
