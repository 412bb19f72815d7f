#include "app/win32_icon.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <objbase.h>
#include <wincodec.h>

#include <utility>

namespace vvd {
namespace {

template <typename T>
struct ComPointer {
    T* pointer = nullptr;
    ~ComPointer() {
        if (pointer != nullptr) pointer->Release();
    }
    T** out() { return &pointer; }
    T* operator->() const { return pointer; }
};

// Through the imaging component, which reads every PNG form (the icon resource form does not
// take 16 bits per channel everywhere).
HICON decoded_icon(std::span<const std::uint8_t> png, int width, int height) {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    struct ComScope {
        bool joined;
        ~ComScope() {
            if (joined) CoUninitialize();
        }
    } scope{SUCCEEDED(joined)};
    ComPointer<IWICImagingFactory> factory;
    ComPointer<IWICStream> stream;
    ComPointer<IWICBitmapDecoder> decoder;
    ComPointer<IWICBitmapFrameDecode> frame;
    ComPointer<IWICFormatConverter> converter;
    ComPointer<IWICBitmapScaler> scaler;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))) ||
        FAILED(factory->CreateStream(stream.out())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                            static_cast<DWORD>(png.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.pointer, nullptr,
                                                WICDecodeMetadataCacheOnDemand, decoder.out())) ||
        FAILED(decoder->GetFrame(0, frame.out())) ||
        FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.pointer, GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)) ||
        FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(converter.pointer, static_cast<UINT>(width),
                                  static_cast<UINT>(height), WICBitmapInterpolationModeFant))) {
        return nullptr;
    }
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = -height;  // top-down rows, as the imaging component gives them
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    HICON icon = nullptr;
    const UINT stride = static_cast<UINT>(width) * 4;
    if (colour != nullptr && mask != nullptr &&
        SUCCEEDED(scaler->CopyPixels(nullptr, stride, stride * static_cast<UINT>(height),
                                     static_cast<BYTE*>(bits)))) {
        ICONINFO parts{TRUE, 0, 0, mask, colour};
        icon = CreateIconIndirect(&parts);
    }
    if (colour != nullptr) DeleteObject(colour);
    if (mask != nullptr) DeleteObject(mask);
    return icon;
}

HICON icon_of_size(std::span<const std::uint8_t> png, int metric_x, int metric_y) {
    const int width = GetSystemMetrics(metric_x);
    const int height = GetSystemMetrics(metric_y);
    // The resource form of an icon may be a whole PNG file (Windows Vista and later).
    HICON made =
        CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()),
                                 TRUE, 0x00030000, width, height, LR_DEFAULTCOLOR);
    return made != nullptr ? made : decoded_icon(png, width, height);
}

}  // namespace

WindowIcons WindowIcons::from_png(std::span<const std::uint8_t> png) {
    WindowIcons icons;
    if (png.empty()) return icons;
    icons.big_ = icon_of_size(png, SM_CXICON, SM_CYICON);
    icons.small_ = icon_of_size(png, SM_CXSMICON, SM_CYSMICON);
    if (!icons) icons.release();
    return icons;
}

WindowIcons::~WindowIcons() {
    release();
}

WindowIcons::WindowIcons(WindowIcons&& other) noexcept
    : big_(std::exchange(other.big_, nullptr)), small_(std::exchange(other.small_, nullptr)) {}

WindowIcons& WindowIcons::operator=(WindowIcons&& other) noexcept {
    if (this != &other) {
        release();
        big_ = std::exchange(other.big_, nullptr);
        small_ = std::exchange(other.small_, nullptr);
    }
    return *this;
}

void WindowIcons::release() {
    if (big_ != nullptr) DestroyIcon(big_);
    if (small_ != nullptr) DestroyIcon(small_);
    big_ = nullptr;
    small_ = nullptr;
}

}  // namespace vvd
