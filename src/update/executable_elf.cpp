// Installers here are ELF programs for x86-64. A position-independent executable and a shared library
// share the type ET_DYN; only the executable names a program interpreter (PT_INTERP).
#include <elf.h>

#include <cstring>

#include "update/update.hpp"

namespace corvantis::update {

namespace {

Error invalid(std::string_view why) { return Error("签名更新不是有效的 Linux 安装程序：" + std::string(why)); }
Error wrongKind() { return Error("签名更新不适用于此 Linux 架构"); }

template <class T>
T read(std::span<const std::uint8_t> image, std::size_t at) {
    T v;
    std::memcpy(&v, image.data() + at, sizeof v);
    return v;  // little-endian host: the only byte order accepted below
}

}  // namespace

Status checkExecutable(std::span<const std::uint8_t> image) {
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return invalid("not an ELF file");
    auto cls = image[EI_CLASS];
    auto data = image[EI_DATA];
    if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB) ||
        image[EI_VERSION] != EV_CURRENT) {
        return invalid("unknown ELF identification");
    }
    if (cls != ELFCLASS64 || data != ELFDATA2LSB) return wrongKind();
    if (image.size() < sizeof(Elf64_Ehdr)) return invalid("truncated ELF header");
    auto header = read<Elf64_Ehdr>(image, 0);
    if (header.e_machine != EM_X86_64) return wrongKind();
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return wrongKind();
    if (header.e_type == ET_EXEC) return {};

    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr)) return wrongKind();
    std::uint64_t end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff < sizeof(Elf64_Ehdr) || end > image.size()) return invalid("program headers out of range");
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        auto ph = read<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr));
        if (ph.p_type == PT_INTERP) return {};
    }
    return wrongKind();  // a shared library
}

}  // namespace corvantis::update
