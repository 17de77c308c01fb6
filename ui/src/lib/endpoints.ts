// Where the cloud service and its realtime server are. The built-in values are the service's;
// the native side names the configured ones (a test service, a staging service) through
// `getCloudEndpoints`, which answers what KORVALEN_API_BASE, KORVALEN_REALTIME_URL and
// friends say. The page's Content-Security-Policy lets it connect to that realtime origin only.
import { getCloudEndpoints } from '../api/commands';
import type { CloudEndpoints } from '../api/generated/commands';

export interface Endpoints {
  apiBase: string; // ends in "/api"
  webBase: string;
  realtime: { host: string; port: number; tls: boolean; key: string };
}

// The realtime application key is public (it names the application, it grants nothing).
const REALTIME_KEY = '3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e';

const defaults: Endpoints = {
  apiBase: 'https://api.korvalen.app/api',
  webBase: 'https://korvalen.app',
  realtime: { host: 'api.korvalen.app', port: 443, tls: true, key: REALTIME_KEY },
};

let current: Endpoints = defaults;
let loading: Promise<Endpoints> | null = null;

// Read defensively: a field of the wrong type keeps the built-in value.
type NativeEndpoints = Partial<CloudEndpoints> | null;

export function endpoints(): Endpoints {
  return current;
}

export function loadEndpoints(): Promise<Endpoints> {
  if (!loading) {
    loading = getCloudEndpoints()
      .then((n: NativeEndpoints) => {
        const api = typeof n?.api_base === 'string' && n.api_base ? n.api_base : defaults.apiBase;
        let host = defaults.realtime.host;
        try {
          host = new URL(api).hostname;
        } catch {
          /* keep the built-in host */
        }
        current = {
          apiBase: api,
          webBase: typeof n?.web_base === 'string' && n.web_base ? n.web_base : defaults.webBase,
          realtime: {
            host: typeof n?.realtime_host === 'string' && n.realtime_host ? n.realtime_host : host,
            port: typeof n?.realtime_port === 'number' ? n.realtime_port : defaults.realtime.port,
            tls: typeof n?.realtime_tls === 'boolean' ? n.realtime_tls : true,
            key:
              typeof n?.realtime_key === 'string' && /^[0-9a-f]{32}$/.test(n.realtime_key)
                ? n.realtime_key
                : REALTIME_KEY,
          },
        };
        return current;
      })
      .catch(() => current);
  }
  return loading;
}

// For unit tests.
export function resetEndpoints(e: Partial<Endpoints> = {}) {
  current = { ...defaults, ...e };
  loading = null;
}
