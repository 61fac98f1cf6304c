/*
 * Turns the detector's callbacks into Qt signals that carry shared copies of its records, and
 * opens HID devices for the Avnera code. Both open functions return a shared pointer whose own
 * deleter settles what happens to the handle, so callers just drop their last reference. A device
 * opened by path closes itself there, while one opened through the detector first asks the
 * detector whether the handle may still be closed.
 */
#include "devicelistener.h"

#include "avneracommand.h"
#include "avneralog.h"
#include "hiddescriptor.h"
#include "windowshiddevice.h"

namespace {

// Queued connections can carry only types known to Qt's meta-object system, so the pointer type is
// registered during static initialisation.
const int kInstanceTypeId = qRegisterMetaType<DeviceInstancePtr>("DeviceInstancePtr");

DeviceInstancePtr copyOf(const DeviceInstance* instance)
{
    return instance ? std::make_shared<const DeviceInstance>(*instance) : DeviceInstancePtr();
}

}  // namespace

DeviceListener::DeviceListener(QObject* parent) : QObject(parent)
{
    Q_UNUSED(kInstanceTypeId);
}

DeviceListener::~DeviceListener() = default;

void DeviceListener::deviceArrived(DeviceInstance* instance)
{
    // The argument type picks the signal: passing the raw pointer on instead of a
    // DeviceInstancePtr would call this callback again without end.
    emit deviceArrived(copyOf(instance));
}

void DeviceListener::deviceRemoved(DeviceInstance* instance)
{
    emit deviceRemoved(copyOf(instance));
}

void DeviceListener::deviceHandleChanged(DeviceInstance* instance, void* oldHandle, void* newHandle)
{
    emit deviceHandleChanged(copyOf(instance), oldHandle, newHandle);
}

void DeviceListener::deviceEnumerationComplete(int count)
{
    emit deviceEnumerationCompleted(count);
}

std::shared_ptr<AbstractHidDevice> openHidDevice(const std::wstring& path, AccessFlags access, ShareFlags share)
{
    std::shared_ptr<HidDescriptorHandleBase> descriptor = std::make_shared<WindowsDeviceDescriptorHandle>(path);
    std::shared_ptr<AbstractHidDevice> device(AbstractHidDevice::create(descriptor), [](AbstractHidDevice* d) {
        d->close();
        delete d;
    });
    device->open(access, share);
    // When the open failed, dropping `device` still runs the deleter, so close() is also called on
    // a device that is not open.
    if (!device->isOpen())
        return nullptr;
    device->setUseWorkerThread(false);
    return device;
}

std::shared_ptr<AbstractHidDevice> openDetectedDevice(std::shared_ptr<DeviceDetector> detector,
                                                      const DeviceInstancePtr& instance, AccessFlags access,
                                                      ShareFlags share)
{
    if (!detector || !instance)
        return nullptr;
    const HANDLE handle = detector->openDevice(instance.get(), access, share, nullptr, 0);
    // Returning before the device and its deleter exist means releaseHandle() is asked only about
    // handles that did open.
    if (!isValidDeviceHandle(handle)) {
        AVNERA_WARNING("Cannot open device VID: 0x%.4X, PID: 0x%.4X", unsigned(instance->identity.vendorId),
                       unsigned(instance->identity.productId));
        return nullptr;
    }
    std::shared_ptr<AbstractHidDevice> device(
        AbstractHidDevice::create(handle, std::shared_ptr<HidDescriptorHandleBase>()),
        [detector, handle](AbstractHidDevice* d) {
            // The detector closes the handle itself when Windows asks to remove
            // the device; the value may name another object by now.
            if (detector->releaseHandle(handle)) {
                d->close();
            } else if (auto* windowsDevice = dynamic_cast<WindowsHidDevice*>(d)) {
                windowsDevice->abandonHandle();
            }
            delete d;
        });
    device->setUseWorkerThread(false);
    return device;
}
