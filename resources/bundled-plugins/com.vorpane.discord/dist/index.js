// The Discord plug-in's place in the plug-in folder. Its actions talk to the Discord desktop client
// through the local relay (ws://127.0.0.1:6450-6454/?client_id=...), which needs a Discord
// application id of the user's own; until one is configured the plug-in offers no actions.
export default function register(ctx) {
  ctx.addI18nResources({
    en: { name: 'Discord' },
    ko: { name: 'Discord' },
    ja: { name: 'Discord' },
  });
}
