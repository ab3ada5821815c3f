// Code page 437, the DOS console's character set: the program prints bytes, and a DOS console
// shows them through this table (so the progress mark 0xFE is a small filled square, ■).
// Bytes below 0x80 are ASCII.
const CP437_HIGH =
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»' +
  '░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
  'αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';

function decodeCp437(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    text += b < 0x80 ? String.fromCharCode(b) : CP437_HIGH[b - 0x80];
  }
  return text;
}
