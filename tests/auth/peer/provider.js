// An OpenID Connect provider on 127.0.0.1 for the sign-in tests. Listens on a port chosen by the system and
// prints "PORT <n>" once ready. Logins and consents are granted at once for the one test user, so a client that
// follows redirects (browser.js) plays the browser. A grant revoked through the revocation endpoint is reported
// on stdout as "REVOKED".
import http from 'node:http';
import Provider from 'oidc-provider';

const account = { sub: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com' };

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'kestrin-desktop',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    scopes: ['openid', 'offline_access', 'pellaton.api'],
    claims: { openid: ['sub'], profile: ['name'], email: ['email'] },
    conformIdTokenClaims: false,
    features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    // The provider honours offline_access only next to prompt=consent, which the desktop client does not send;
    // a refresh token is issued to any client allowed the grant instead.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ ...account, sub: id }) }),
    ttl: {
      AccessToken: Number(process.env.ACCESS_TOKEN_TTL || 3600),
      IdToken: 3600, Interaction: 600, Session: 3600, Grant: 3600, RefreshToken: 86400,
    },
    cookies: { keys: ['kestrin-test-cookie-key'] },
  });
  provider.on('server_error', (ctx, error) => console.error('provider error', error));
  provider.on('grant.revoked', () => console.log('REVOKED'));

  // Grants every prompt for the test user: login first, then consent to whatever is missing.
  provider.use(async (ctx, next) => {
    const match = /^\/interaction\/([^/]+)$/.exec(ctx.path);
    if (!match) return next();
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (details.prompt.name === 'login') {
      result = { login: { accountId: account.sub } };
    } else {
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes || {}))
        grant.addResourceScope(indicator, scopes.join(' '));
      result = { consent: { grantId: await grant.save() } };
    }
    const target = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: true });
    ctx.status = 303;
    ctx.redirect(target);
  });

  server.on('request', provider.callback());
  console.log(`PORT ${port}`);
});

process.stdin.on('end', () => process.exit(0));  // the test closing our stdin ends the provider
process.stdin.resume();
