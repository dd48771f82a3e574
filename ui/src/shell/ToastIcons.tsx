import { Glyph } from '../icons/Glyph';

export const ToastIcons = {
  success: <Glyph name="CheckCircle" weight="fill" size={18} />,
  error: <Glyph name="XCircle" weight="fill" size={18} />,
  warning: <Glyph name="Warning" weight="fill" size={18} />,
  info: <Glyph name="Info" weight="fill" size={18} />,
  loading: <Glyph name="CircleNotch" weight="bold" size={18} className="spin" />,
};
