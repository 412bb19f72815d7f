// Decodes JPEG frames for decoder.js; each picture is handed back, not copied.
onmessage = async ({ data: { id, jpeg } }) => {
  try {
    const picture = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
    postMessage({ id, picture }, [picture]);
  } catch (error) {
    postMessage({ id, error: String(error?.message ?? error) });
  }
};
