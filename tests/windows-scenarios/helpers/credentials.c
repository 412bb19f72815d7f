/* Reads, writes and deletes a generic credential through the Windows credential API, so a test
 * sees the record exactly as the program stored it.
 *   credentials.exe read <target>     prints the blob; exit 1 when there is none
 *   credentials.exe write <target>    stores what stdin holds
 *   credentials.exe delete <target>   exit 0 also when there was none */
#include <windows.h>

#include <wincred.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const wchar_t* target = argv[2];
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    if (wcscmp(argv[1], L"read") == 0) {
        PCREDENTIALW found = NULL;
        if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &found)) {
            return GetLastError() == ERROR_NOT_FOUND ? 1 : 3;
        }
        fwrite(found->CredentialBlob, 1, found->CredentialBlobSize, stdout);
        CredFree(found);
        return 0;
    }
    if (wcscmp(argv[1], L"write") == 0) {
        static unsigned char blob[5 * 512];
        size_t size = fread(blob, 1, sizeof blob, stdin);
        CREDENTIALW credential = {0};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = (wchar_t*)target;
        credential.CredentialBlobSize = (DWORD)size;
        credential.CredentialBlob = blob;
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        return CredWriteW(&credential, 0) ? 0 : 3;
    }
    if (wcscmp(argv[1], L"delete") == 0) {
        if (CredDeleteW(target, CRED_TYPE_GENERIC, 0)) return 0;
        return GetLastError() == ERROR_NOT_FOUND ? 0 : 3;
    }
    return 2;
}
